// Counting and cutting text by Unicode scalar values. The summary texts
// (model-input budget, placeholder head, job error text) are measured in
// characters, never bytes; the input is well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace kw::metadata {

inline bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline size_t count_chars(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += is_continuation_byte(c) ? 0 : 1;
  return n;
}

// The first `max_chars` characters (all of the text when it is shorter).
inline std::string_view take_chars(std::string_view utf8, size_t max_chars) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (is_continuation_byte(utf8[i])) continue;
    if (seen == max_chars) return utf8.substr(0, i);
    ++seen;
  }
  return utf8;
}

}  // namespace kw::metadata
