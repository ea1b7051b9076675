/*
 * Decodes, checks, folds, trims and cleans UTF-8 text, leaving case mapping and normalization to
 * ICU. Trimming and cleaning step through the text with one lenient decoder, which reports
 * malformed bytes as U+FFFD of length 1 so that a scan can go on. That decoder accepts overlong
 * forms and surrogates, so cleaning also consults the strict validity check.
 */
#include "common/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kw {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Start of the character that ends just before `end`.
size_t char_start_before(std::string_view s, size_t end) {
  // Needs `end` above 0. It steps back over at most three continuation bytes, so in malformed text
  // the result may not start a character that reaches `end`.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

}  // namespace

// Needs `i` inside `s`. A real U+FFFD in the text comes back with `len` 3, which tells it from a
// malformed byte with `len` 1.
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(cb)) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

std::string lower_full(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the machine's language settings, such as
  // Turkish rules for the letter I.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Builds the key by NFKC case folding, then strips trailing dots and spaces, including those that
// folding itself produced: "A.TXT. " gives "a.txt". If ICU reports a failure, the unfolded text is
// used instead.
std::string name_fold_key(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  std::string out;
  if (U_SUCCESS(status)) {
    icu::UnicodeString folded = fold->normalize(u, status);
    if (U_SUCCESS(status)) u = folded;
  }
  u.toUTF8String(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = char_start_before(s, end);
    size_t len = 0;
    char32_t c = decode_utf8_at(s, start, len);
    // The decoded character must end exactly at `end`: for a space followed by a stray 0x80,
    // decoding the space covers one byte of two, so trimming stops.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  // s[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character. "aé" cut to 2 bytes therefore gives "a".
  return s.substr(0, end);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if (!is_continuation(cb)) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    bool overlong = (n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
    // The bytes C0 80 decode to 0 in two bytes and are refused here as overlong.
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

namespace {

// Lets plain ASCII skip the decoding loop; a carriage return fails the test because line ends may
// need rewriting.
bool storable_as_is(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n')) return false;
  }
  return true;
}

}  // namespace

std::string xml_storable_text(std::string_view text) {
  if (storable_as_is(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decode_utf8_at(text, i, len);
    // The second test catches sequences the decoder let through: the surrogate bytes ED A0 80 are
    // replaced as a whole by one U+FFFD.
    if ((c == 0xFFFD && len == 1) || (len > 1 && !is_valid_utf8(text.substr(i, len)))) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0x0B || c == 0x0C || (c == '\r' && !text.substr(i + 1).starts_with('\n'))) {
      // A lone carriage return becomes a newline, while one before '\n' falls to the next branch
      // and is dropped: "a\r\nb\rc" gives "a\nb\nc".
      out += '\n';
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xFFFE || c == 0xFFFF) {
      // left out
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace kw
