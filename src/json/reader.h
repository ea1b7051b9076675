// Streaming JSON text reader with the refusal texts of the command boundary.
//
// Positions: a refusal gets " at line L column C", where C counts the bytes
// of line L that the reader has consumed. An error raised on a byte the
// reader has only peeked at counts that byte too, so the column names it.
//
// Nesting is limited to 127 levels; opening the 128th is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace kw::json {

// A refusal: the message without position, and the position when read from text.
struct ReadError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  bool has_position = false;
  // The key of the innermost object member whose value holds the fault;
  // empty when no member's value does (text() leaves it out).
  std::string key{};

  std::string text() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// Whether the arrays and objects of a skipped value (one under a key that
// names no field) count against the nesting limit.
enum class SkippedNesting { Counted, Free };

class TextReader {
 public:
  explicit TextReader(std::string_view text, SkippedNesting skipped = SkippedNesting::Counted)
      : s_(text), skipped_(skipped) {}

  // Skips white space and returns the next byte without consuming it.
  std::optional<char> peek_ws();
  void eat() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }

  // Errors at the consumed position, or counting the peeked byte.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message) const;

  // Full values.
  ReadResult<Value> parse_value();
  ReadResult<std::string> parse_string_body();  // after the opening quote
  ReadResult<Value> parse_number();
  ReadResult<bool> parse_ident(std::string_view rest);

  // Reads past one well-formed value without keeping it, walked with a
  // stack of its own instead of recursion. Its nesting counts against the
  // depth limit unless the reader was made with SkippedNesting::Free.
  ReadResult<bool> skip_value();

  // Refusal for a value that is not what `expected` names: reads the value
  // far enough to describe it, as a streaming reader would.
  ReadError invalid_type(std::string_view expected);

  // Depth guard around arrays and objects.
  ReadResult<bool> enter();
  void leave() { ++remaining_depth_; }

  // After the top-level value: only white space may follow.
  ReadResult<bool> finish();

  size_t offset() const { return i_; }

 private:
  ReadResult<Value> parse_array();
  // A plain integer 0..255 at the reader's position, consumed; nothing (and
  // nothing consumed) for any other text.
  std::optional<uint8_t> take_byte();
  ReadResult<Value> parse_object();
  // A member's key and the colon after it, at the start of a member.
  ReadResult<std::string> parse_key_and_colon();
  ReadResult<uint32_t> parse_hex4();
  void position_at(size_t end, size_t& line, size_t& column) const;

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
  SkippedNesting skipped_;
};

// Parses a whole text into a value (objects sorted, last repeated key kept).
ReadResult<Value> parse(std::string_view text);

// The value of `key` in the top-level object of a text that may not parse as
// a whole, when that value is a null, a boolean, a number or a string that
// reads well on its own. The other members are skipped without being read,
// so a broken or deeply nested value elsewhere does not hide it. Lets a
// host answer a request it cannot decode under the request's own id.
std::optional<Value> find_top_level_scalar(std::string_view text, std::string_view key);

}  // namespace kw::json
