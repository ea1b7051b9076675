/*
 * Validates, repairs and walks UTF-8 text. Checking and repair share one sequence scanner, so what
 * the checker accepts is exactly what the repair copies through unchanged. The trimming, cutting
 * and counting helpers do no validation and rely on well-formed input. The stream checker passes
 * bytes on as they are but judges them together with the tail left by the previous read.
 */
#include "utf8.h"

#include <algorithm>

#include "stop.h"

namespace kw::docparse {
namespace {

// Length of the well-formed sequence starting at bytes[pos], or 0 with
// `bad` set to the length of the maximal malformed subpart there.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t& bad) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = at(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte's range varies: the narrowed bounds below shut out overlong forms,
  // surrogates (after 0xED) and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= bytes.size()) return 0;
    unsigned char b = at(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // The bytes accepted so far form one malformed unit if the next one fails: E2 82 41 gives 2,
    // so the repair writes one U+FFFD and resumes at 41.
    bad = k + 1;
  }
  return need;
}

// Bytes at the end that begin a sequence the text does not finish.
std::size_t unfinished_tail(std::string_view bytes) {
  // An unfinished sequence has at most three bytes. For a text ending in E2 82, the lead is found
  // at back 2 and needs 3, so 2 bytes are held over.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

kw::Result<std::size_t, std::string> Utf8CheckedSource::read(char* out, std::size_t size) {
  auto n = inner_.read(out, size);
  if (!n) {
    failure_ = n.error();
    return n;
  }
  joined_.assign(carry_);
  joined_.append(out, *n);
  // At the end of the stream nothing is held over, so a sequence still incomplete there fails the
  // check instead of passing unnoticed.
  std::size_t keep = *n == 0 ? 0 : unfinished_tail(joined_);
  if (!is_valid_utf8(std::string_view(joined_).substr(0, joined_.size() - keep))) {
    failure_ = "stream did not contain valid UTF-8";
    return kw::err(failure_);
  }
  carry_.assign(joined_, joined_.size() - keep, keep);
  return n;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    std::size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string to_valid_utf8(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return to_valid_utf8(std::string_view(bytes));
}

std::string to_valid_utf8_with_stops(std::string&& bytes, std::size_t block_bytes) {
  std::string_view rest = bytes;
  bool valid = true;
  while (valid && !rest.empty()) {
    stop_point();
    // A block ends before a byte that is no continuation byte: the text is
    // valid exactly when both sides of such a cut are. Four continuation
    // bytes in a row are invalid wherever the cut falls among them. Blocks
    // of 4 bytes or more keep a cut past the block's start.
    std::size_t cut = std::min(std::max<std::size_t>(block_bytes, 4), rest.size());
    for (int back = 0; back < 3 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    valid = is_valid_utf8(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  if (valid) return std::move(bytes);
  // Repair restarts on the whole text, not block by block, so a malformed sequence is replaced the
  // same way wherever the cuts fell.
  return to_valid_utf8(std::string_view(bytes));
}


char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E4 B8
  // AD gives 4, then 0x38 and 0x2D, six bits each, making U+4E2D.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len && pos + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  pos += len;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scans forward because code points are decoded from their lead byte; `end` moves only past a
  // non-space, so inner spaces stay and trailing ones fall off. Text that is all white space gives
  // an empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_unicode_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string_view first_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at `end` is the first one left out; while it is a continuation byte the cut would
  // split a character. For 61 C3 A9 and a limit of 2, the cut moves back to 1.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Each code point has exactly one byte that is not a continuation byte, so counting those needs
  // no decoding.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace kw::docparse
