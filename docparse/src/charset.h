// Decoding of bytes the caller hands over: valid UTF-8 without a byte
// order mark becomes the text without a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "docparse/text.h"

namespace kw::docparse {

DecodedText decode_text_owned(std::string&& bytes);

// Decodes 8-bit text of a Windows code page (as old binary formats store
// it); an unknown code page is taken as windows-1252.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(unsigned code_page);
  ~CodePageDecoder();
  CodePageDecoder(CodePageDecoder&&) noexcept;
  CodePageDecoder& operator=(CodePageDecoder&&) noexcept;
  std::string decode(std::string_view bytes) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace kw::docparse
