// UTF-8 helpers. Functions taking "valid" text assume well-formed UTF-8;
// outside input goes through is_valid_utf8 or to_valid_utf8 first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "common/text.h"

namespace kw::docparse {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal malformed subpart with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The same, without a copy when the bytes are already valid.
std::string to_valid_utf8(std::string&& bytes);
// The same for a whole file's text: checked a block at a time, with a
// stop point (stop.h) before each block. Only below guarded(). Tests
// choose small blocks to put many cuts in a short text.
std::string to_valid_utf8_with_stops(std::string&& bytes, std::size_t block_bytes = std::size_t{1} << 20);

// Passes another source's bytes through and fails once they stop being
// valid UTF-8 (a sequence cut by a read is judged with the next one).
class Utf8CheckedSource : public ByteSource {
 public:
  explicit Utf8CheckedSource(ByteSource& inner) : inner_(inner) {}
  kw::Result<std::size_t, std::string> read(char* out, std::size_t size) override;
  std::uint64_t declared_size() const override { return inner_.declared_size(); }
  // The inner source failed or the bytes were not UTF-8: why, else empty.
  const std::string& failure() const { return failure_; }

 private:
  ByteSource& inner_;
  std::string carry_, joined_;
  std::string failure_;
};

using kw::text::append_utf8;
using kw::text::encode_utf8;

// Decodes the code point starting at text[pos] of valid text; pos advances.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space.
bool is_unicode_space(char32_t cp);

// Trims Unicode white space at both ends of valid text.
std::string_view trim_unicode(std::string_view text);

// The first max_chars code points of valid text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The longest start of valid text that has at most max_bytes bytes and
// ends between two characters.
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);

// Number of code points of valid text.
std::size_t count_chars(std::string_view text);

}  // namespace kw::docparse
