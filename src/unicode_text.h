// Unicode text rules shared by the store and its queries: the full default
// lower-case mapping (tree order, extensions) and White_Space trimming
// (names, filters). Both work on UTF-8; invalid sequences pass through as
// U+FFFD in the lower-cased form and are never trimmed.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// Decodes the character starting at s[i] and sets `len` to its byte length.
// An ill-formed sequence gives U+FFFD of length 1, so that it is never taken
// for white space or a letter.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len);

// Full Unicode default lower-case mapping (Ä -> ä, final sigma -> ς).
std::string lower_full(std::string_view utf8);

// The text without leading and trailing characters of the Unicode
// White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view utf8);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_at_char_boundary(std::string_view utf8, size_t max_bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace kw
