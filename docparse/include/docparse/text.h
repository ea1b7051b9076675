// Text helpers shared by the parsers and offered to callers that build
// document text of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docparse/document.h"

namespace kw::docparse {

// Collapses every run of Unicode White_Space into one U+0020 and trims both
// ends. U+200B and U+FEFF are not white space and are kept.
std::string normalize_whitespace(std::string_view text);

// Each section's title (when present and not empty) and a space, then its
// text; the chunks joined by single spaces. Not normalised.
std::string join_section_texts(const std::vector<DocSection>& sections);

struct DecodedText {
  const char* encoding;  // static label: "UTF-8 (BOM)", "GBK", "windows-1252", ...
  std::string text;      // valid UTF-8; malformed input became U+FFFD
};

// Decodes the bytes of a whole text file of unknown encoding. A byte order
// mark decides when there is one; otherwise a detector judges the first
// 65,536 bytes and the whole input is decoded with its guess. Never fails.
DecodedText decode_text_bytes(std::string_view bytes);

}  // namespace kw::docparse
