/*
 * Finds which stretches of a text changed and spreads the new text over the pieces that made up
 * the old one. text_changes strips the common head and tail, cuts the rest into words, aligns them
 * with a shortest edit script and narrows each changed run to the characters that differ.
 * distribute_text joins the pieces, asks text_changes for the changes and rebuilds each piece from
 * its surviving bytes plus the insertions it owns. Offsets are bytes throughout, and cuts are
 * moved off UTF-8 continuation bytes so that no character is split.
 */
#include "text_edit.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <optional>

#include "common/unicode_text.h"

namespace kw::docwright {

namespace {

// Half-open: end is one past the last byte.
struct Span {
  size_t begin, end;  // bytes
};

// These scripts are written without spaces between words, so a whole sentence would otherwise
// count as a single word and change as one. If the script lookup fails, the character is treated
// as not standing alone.
bool stands_alone(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_THAI ||
                               script == USCRIPT_LAO || script == USCRIPT_KHMER || script == USCRIPT_MYANMAR);
}

// ASCII is settled without asking ICU. The check for stands_alone must come before u_isalnum,
// which also accepts ideographs. Marks count as word characters so that a combining accent stays
// with its letter.
bool word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  if (stands_alone(c)) return false;
  return u_isalnum(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Cuts the text into adjoining spans with no gaps: "ab, c" gives "ab", ",", " " and "c". Because
// nothing is left out, the start of one word is also the end of the word before it, which old_at
// and new_at rely on.
std::vector<Span> words(std::string_view text) {
  std::vector<Span> out;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decode_utf8_at(text, i, len);
    bool w = word_char(c);
    if (w && in_word) {
      out.back().end = i + len;
    } else {
      out.push_back({i, i + len});
    }
    in_word = w;
    i += len;
  }
  return out;
}

// A position at the end of the text is a valid boundary and gives false.
bool continuation(std::string_view s, size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// The change narrowed by the characters both sides share at either end.
TextChange narrowed(std::string_view before, Span old_span, std::string_view after, Span new_span) {
  std::string_view a = before.substr(old_span.begin, old_span.end - old_span.begin);
  std::string_view b = after.substr(new_span.begin, new_span.end - new_span.begin);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  while (head > 0 && (continuation(a, head) || continuation(b, head))) --head;
  // The tail may use only the bytes the head left over, so the two cannot overlap. For "aa"
  // against "aaa" the head takes 2 bytes and the tail none, which leaves an insertion of "a" at
  // offset 2.
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  while (tail > 0 && (continuation(a, a.size() - tail) || continuation(b, b.size() - tail))) --tail;
  return {old_span.begin + head, old_span.end - tail, std::string(b.substr(head, b.size() - head - tail))};
}

// Same moves on by one word in both texts, Removed only in the old one, Added only in the new one.
enum class Step { Same, Removed, Added };

// The shortest edit script between two rows of word ids (Myers), or none
// when it needs more than `limit` removed and added words.
std::optional<std::vector<Step>> shortest_edit(const std::vector<std::string_view>& a,
                                               const std::vector<std::string_view>& b, size_t limit) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int max = static_cast<int>(std::min<size_t>(a.size() + b.size(), limit));
  // v holds, for each diagonal k = x - y, the furthest x reached in the old row. With k between
  // -max and max, the neighbours k - 1 and k + 1 reach from -max - 1 to max + 1, hence the offset
  // and the size of 2 * max + 3.
  std::vector<int> v(2 * static_cast<size_t>(max) + 3, 0);
  const int offset = max + 1;
  std::vector<std::vector<int>> trace;  // v over k in [-d, d] after round d
  int found = -1;
  for (int d = 0; d <= max && found < 0; ++d) {
    // After d edits only diagonals of the same parity as d can be reached, so k moves in steps of
    // 2.
    for (int k = -d; k <= d; k += 2) {
      // Comes from whichever neighbour got further: from k + 1 by adding a word, which leaves x as
      // it is, or from k - 1 by removing one, which moves x on by one.
      int x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1]
                                                                             : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) found = d;
    }
    // Keeps only the 2d + 1 diagonals this round could have touched, so diagonal k of round d lies
    // at index k + d.
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
  }
  if (found < 0) return std::nullopt;

  std::vector<Step> steps;
  int x = n, y = m;
  // Walks back from the ends of both rows, one edit per round. The choice of prev_k must repeat
  // the rule of the forward pass exactly, or the path would leave the recorded one.
  for (int d = found; d > 0; --d) {
    const std::vector<int>& prev = trace[d - 1];  // k in [-(d-1), d-1]
    auto at = [&](int k) { return prev[k + d - 1]; };
    int k = x - y;
    int prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int prev_x = at(prev_k), prev_y = prev_x - prev_k;
    // Where x stood just after this round's edit; the words from there up to the current x were
    // matched and are emitted as Same.
    int start_x = prev_k == k + 1 ? prev_x : prev_x + 1;
    while (x > start_x) steps.push_back(Step::Same), --x, --y;
    steps.push_back(prev_k == k + 1 ? Step::Added : Step::Removed);
    x = prev_x, y = prev_y;
  }
  while (x > 0) steps.push_back(Step::Same), --x, --y;
  std::reverse(steps.begin(), steps.end());
  return steps;
}


// Where the words that differ begin: the bytes both texts share at their
// head, taken back to the start of the word they end in.
size_t common_head(std::string_view a, std::string_view b) {
  // For "the cat" and "the car" the shared bytes are "the ca". Going back over word characters
  // leaves "the ", so "cat" and "car" are compared as whole words.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  while (n > 0 && (continuation(a, n) || continuation(b, n))) --n;
  while (n > 0) {
    size_t start = n - 1;
    while (start > 0 && continuation(a, start)) --start;
    size_t len = 1;
    if (!word_char(decode_utf8_at(a, start, len))) break;
    n = start;
  }
  return n;
}

// The same at the tail, taken forward to the end of the word it starts in.
size_t common_tail(std::string_view a, std::string_view b, size_t head) {
  // The head is passed in so that its bytes are not counted a second time here.
  size_t n = 0;
  while (n < a.size() - head && n < b.size() - head && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  while (n > 0 && (continuation(a, a.size() - n) || continuation(b, b.size() - n))) --n;
  while (n > 0) {
    size_t len = 1;
    if (!word_char(decode_utf8_at(a, a.size() - n, len))) break;
    n -= len;
  }
  return n;
}

}  // namespace

std::vector<TextChange> text_changes(std::string_view before, std::string_view after) {
  if (before == after) return {};
  // Only the stretch between what both share at either end is compared
  // word by word.
  size_t head = common_head(before, after);
  size_t tail = common_tail(before, after, head);
  std::string_view old_mid = before.substr(head, before.size() - head - tail);
  std::string_view new_mid = after.substr(head, after.size() - head - tail);
  std::vector<Span> old_words = words(old_mid), new_words = words(new_mid);
  std::vector<std::string_view> a, b;
  for (Span s : old_words) a.push_back(old_mid.substr(s.begin, s.end - s.begin));
  for (Span s : new_words) b.push_back(new_mid.substr(s.begin, s.end - s.begin));

  // An index one past the last word gives the end of the middle stretch. Adding head turns offsets
  // in the stretch into offsets in the full text.
  auto old_at = [&](size_t i) { return head + (i < old_words.size() ? old_words[i].begin : old_mid.size()); };
  auto new_at = [&](size_t j) { return head + (j < new_words.size() ? new_words[j].begin : new_mid.size()); };
  std::vector<TextChange> out;
  auto add = [&](size_t i0, size_t i1, size_t j0, size_t j1) {
    TextChange c = narrowed(before, {old_at(i0), old_at(i1)}, after, {new_at(j0), new_at(j1)});
    if (c.begin != c.end || !c.text.empty()) out.push_back(std::move(c));
  };

  auto steps = shortest_edit(a, b, kMaxChangedWords);
  if (!steps) {
    // The script exceeded the limit, so the whole middle becomes a single change, still narrowed
    // at its ends.
    add(0, a.size(), 0, b.size());
    return out;
  }
  size_t i = 0, j = 0;
  for (size_t s = 0; s < steps->size();) {
    if ((*steps)[s] == Step::Same) {
      ++i, ++j, ++s;
      continue;
    }
    // Collects neighbouring removals and additions into one change, so at least one unchanged word
    // lies between two changes.
    size_t i0 = i, j0 = j;
    for (; s < steps->size() && (*steps)[s] != Step::Same; ++s) {
      if ((*steps)[s] == Step::Removed) ++i;
      else ++j;
    }
    add(i0, i, j0, j);
  }
  return out;
}

std::vector<std::string> distribute_text(const std::vector<std::string>& pieces, std::string_view after) {
  std::string before;
  std::vector<size_t> starts;
  for (const std::string& p : pieces) {
    starts.push_back(before.size());
    before += p;
  }
  std::vector<std::string> out(pieces.size());
  if (pieces.empty()) return out;
  // The piece holding byte `at`: the last one starting at or before it
  // that holds anything.
  auto piece_of = [&](size_t at) {
    // Empty pieces share their start with the next piece, and upper_bound picks the last of them:
    // pieces "ab", "" and "cd" start at 0, 2 and 2, so byte 2 belongs to "cd". If all pieces are
    // empty, the loop steps back to the first.
    size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin());
    k = k == 0 ? 0 : k - 1;
    while (k > 0 && pieces[k].empty()) --k;
    return k;
  };

  std::vector<bool> removed(before.size(), false);
  // Inserted texts by piece: (position in the old text, text).
  std::vector<std::vector<std::pair<size_t, const std::string*>>> inserted(pieces.size());
  // The inserted lists hold pointers to the texts in this vector, so it must stay alive and
  // unmodified until the pieces are built.
  std::vector<TextChange> changes = text_changes(before, after);
  for (const TextChange& c : changes) {
    for (size_t k = c.begin; k < c.end; ++k) removed[k] = true;
    if (c.text.empty()) continue;
    // A replacement belongs to the piece of its first removed byte, a pure insertion to the piece
    // of the byte before it.
    size_t owner = c.begin < c.end ? piece_of(c.begin) : c.begin > 0 ? piece_of(c.begin - 1) : piece_of(0);
    inserted[owner].emplace_back(c.begin, &c.text);
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    size_t start = starts[k], end = start + pieces[k].size();
    auto next = inserted[k].begin();
    for (size_t at = start; at < end; ++at) {
      for (; next != inserted[k].end() && next->first <= at; ++next) out[k] += *next->second;
      if (!removed[at]) out[k] += before[at];
    }
    // Insertions at the very end of the piece. With pieces "Hello " and "world" and the new text
    // "Hello big world", "big " is inserted at offset 6, belongs to the first piece and is
    // appended here.
    for (; next != inserted[k].end(); ++next) out[k] += *next->second;
  }
  return out;
}

}  // namespace kw::docwright
