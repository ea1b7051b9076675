/*
 * Prepares the needle once, in lower case, and then tests haystacks for it with a quick path for
 * pure ASCII and full Unicode lower-casing otherwise.
 */
#include "text_match.h"

#include <algorithm>

#include "common/unicode_text.h"

namespace kw::docwright {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

Matcher::Matcher(std::string_view needle)
    : needle_(needle), lower_needle_(lower_full(needle)), ascii_needle_(is_ascii(needle)) {}

bool Matcher::matches(std::string_view haystack) const {
  if (needle_.empty()) return true;
  // Both sides must be ASCII: a non-ASCII haystack can lower-case into ASCII letters, as the
  // Kelvin sign does to "k".
  if (ascii_needle_ && is_ascii(haystack)) {
    auto it = std::search(haystack.begin(), haystack.end(), lower_needle_.begin(), lower_needle_.end(),
                          [](char a, char b) { return lower(a) == b; });
    return it != haystack.end();
  }
  return lower_full(haystack).find(lower_needle_) != std::string::npos;
}

}  // namespace kw::docwright
