// UTF-8 helpers. Functions taking "valid" text assume well-formed UTF-8;
// outside input goes through is_valid_utf8 or to_valid_utf8 first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kw::docparse {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal malformed subpart with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The same, without a copy when the bytes are already valid.
std::string to_valid_utf8(std::string&& bytes);

using kw::text::append_utf8;

// Decodes the code point starting at text[pos] of valid text; pos advances.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Trims Unicode white space at both ends of valid text.
std::string_view trim_unicode(std::string_view text);

// The first max_chars code points of valid text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Number of code points of valid text.
std::size_t count_chars(std::string_view text);

}  // namespace kw::docparse
