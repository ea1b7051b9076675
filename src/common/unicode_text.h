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

// A key under which names that a folding file system takes for one name
// fall together: case folded, compatibility-normalised (NFKC_Casefold, so
// NFC and NFD spellings meet), trailing dots and spaces dropped. It is
// coarser than any one file system's rule, so it only picks names to look
// at more closely, never decides alone that two names are one.
std::string name_fold_key(std::string_view utf8);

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

// Text as an XML 1.0 part can hold it, the one road by which text reaches
// an office part (documents created here and edited by DocWright alike).
// Characters XML 1.0 cannot hold are left out (controls other than tab,
// line feed and carriage return; U+FFFE, U+FFFF), bytes that are not UTF-8
// become U+FFFD, and vertical tab and form feed, which word processors put
// into pasted text for a line break inside a paragraph, become line feeds,
// which each format then writes as its own line break. So does a carriage
// return (a pair with a line feed becomes one): written as it is, every XML
// reader would read it as a line feed anyway.
std::string xml_storable_text(std::string_view text);

}  // namespace kw
