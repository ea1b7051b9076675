// Small text helpers shared by the JSON layer, the document parser and the
// diagnostics: UTF-8 encoding of one code point, the quoted diagnostic
// form of a text, and integers written in decimal.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace kw::text {

// Writes the UTF-8 form of `cp` to `out`, which has room for four bytes;
// returns how many it wrote.
inline size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the decimal form of `v`, without the allocation of a
// std::to_string.
template <class Integer>
void append_decimal(std::string& out, Integer v) {
  char digits[40];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

inline void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

// Length of the well-formed UTF-8 sequence that starts at s[i]; 0 when the
// bytes there are not one (a stray or truncated byte, an overlong form, a
// surrogate, a code point above U+10FFFF).
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// "a\"b": quotes, backslashes and control characters escaped, so a value
// from outside cannot break the message it is quoted in.
inline std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Bytes of an outside value that an error text quotes at most: a refused
// value of megabytes would otherwise come back whole in the message.
inline constexpr size_t kMaxQuotedBytes = 200;

// The value's first kMaxQuotedBytes at most, cut between UTF-8 sequences.
inline std::string_view excerpt_start(std::string_view s) {
  if (s.size() <= kMaxQuotedBytes) return s;
  size_t end = kMaxQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

inline std::string cut_note(std::string_view s) {
  return s.size() <= kMaxQuotedBytes ? "" : "… (" + std::to_string(s.size()) + " bytes)";
}

// The value's start followed by "…" and the value's size when it was cut;
// as it is when it is short.
inline std::string excerpt(std::string_view s) { return std::string(excerpt_start(s)) + cut_note(s); }

// debug_quote of the value's start, as excerpt() cuts it.
inline std::string quote_excerpt(std::string_view s) { return debug_quote(excerpt_start(s)) + cut_note(s); }

}  // namespace kw::text
