#include "common/redact.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kw {

namespace {

// A short key would blot out ordinary words; real keys are long.
constexpr size_t kShortestKey = 6;
// A run of a key's characters this long is a secret of its own: a masked
// echo ("sk-abc12****…wxyz") shows this much of its start.
constexpr size_t kRun = 8;

using Span = std::pair<size_t, size_t>;  // [begin, end) in the raw text

// The text as a JSON reader reads it, and the raw span each of its bytes
// came from (one escape may stand for several bytes). A backslash that
// starts no valid escape is read as itself.
struct Decoded {
  std::string text;
  std::vector<Span> from;  // empty when the raw text has no backslash: byte i came from [i, i + 1)

  Span span(size_t i) const { return from.empty() ? Span{i, i + 1} : from[i]; }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> hex4(std::string_view raw, size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = hex_digit(raw[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a "\uXXXX" escape at `at` (a surrogate pair as one) and
// the raw length it takes; none when it is no valid escape.
std::optional<std::pair<uint32_t, size_t>> unicode_escape(std::string_view raw, size_t at) {
  auto first = hex4(raw, at + 2);
  if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) return std::nullopt;
  if (*first < 0xD800 || *first > 0xDBFF) return std::pair{*first, size_t{6}};
  if (raw.substr(at + 6, 2) != "\\u") return std::nullopt;
  auto second = hex4(raw, at + 8);
  if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
  return std::pair{0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00), size_t{12}};
}

std::optional<char> short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

Decoded decode_json_escapes(std::string_view raw) {
  Decoded d;
  if (raw.find('\\') == std::string_view::npos) {
    d.text = std::string(raw);
    return d;
  }
  d.text.reserve(raw.size());
  d.from.reserve(raw.size());
  auto emit = [&d](std::string_view bytes, Span span) {
    d.text.append(bytes);
    d.from.insert(d.from.end(), bytes.size(), span);
  };
  for (size_t at = 0; at < raw.size();) {
    if (raw[at] == '\\' && at + 1 < raw.size()) {
      if (auto c = short_escape(raw[at + 1])) {
        emit(std::string_view(&*c, 1), {at, at + 2});
        at += 2;
        continue;
      }
      if (raw[at + 1] == 'u') {
        if (auto escape = unicode_escape(raw, at)) {
          std::string bytes;
          append_utf8(bytes, escape->first);
          emit(bytes, {at, at + escape->second});
          at += escape->second;
          continue;
        }
      }
    }
    emit(raw.substr(at, 1), {at, at + 1});
    ++at;
  }
  return d;
}

// `d` with its "%XX" escapes read as the bytes they stand for.
Decoded decode_percent(Decoded d) {
  if (d.text.find('%') == std::string::npos) return d;
  Decoded out;
  out.text.reserve(d.text.size());
  out.from.reserve(d.text.size());
  for (size_t at = 0; at < d.text.size();) {
    int high = at + 2 < d.text.size() && d.text[at] == '%' ? hex_digit(d.text[at + 1]) : -1;
    int low = high >= 0 ? hex_digit(d.text[at + 2]) : -1;
    if (low >= 0) {
      out.text += static_cast<char>(high * 16 + low);
      out.from.emplace_back(d.span(at).first, d.span(at + 2).second);
      at += 3;
      continue;
    }
    out.text += d.text[at];
    out.from.push_back(d.span(at));
    ++at;
  }
  return out;
}

Decoded decode(std::string_view raw) { return decode_percent(decode_json_escapes(raw)); }

// What the key's bytes alone decide of its Base64 encoding when it starts
// 0, 1 or 2 bytes into a group, in the standard and the URL alphabet: the
// key inside any longer encoded text holds one of these.
std::vector<std::string> base64_forms(std::string_view key) {
  static constexpr const char* kAlphabets[] = {
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};
  std::vector<std::string> forms;
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string bytes(lead, '\0');
    bytes.append(key);
    bytes.resize((bytes.size() + 2) / 3 * 3, '\0');
    size_t first = (8 * lead + 5) / 6;
    size_t last = 8 * (lead + key.size()) / 6;
    for (const char* alphabet : kAlphabets) {
      std::string encoded;
      for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                         static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) encoded += alphabet[(group >> shift) & 63];
      }
      forms.push_back(encoded.substr(first, last - first));
    }
  }
  return forms;
}

uint64_t gram_at(std::string_view text, size_t at) {
  uint64_t gram = 0;
  std::memcpy(&gram, text.data() + at, kRun);
  return gram;
}

// Every run of kRun characters of the key, sorted.
std::vector<uint64_t> runs_of(std::string_view key) {
  std::vector<uint64_t> grams;
  for (size_t at = 0; at + kRun <= key.size(); ++at) grams.push_back(gram_at(key, at));
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

bool token_char(char c) { return c != '"' && c != '\'' && c != ',' && !std::isspace(static_cast<unsigned char>(c)); }

bool bearer_at(std::string_view text, size_t at) {
  static constexpr std::string_view kWord = "bearer";
  if (at + kWord.size() >= text.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kWord[i]) return false;
  }
  return at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

void add_copies(std::string_view text, std::string_view secret, std::vector<Span>& found) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    found.emplace_back(at, at + secret.size());
  }
}

void add_runs(std::string_view text, const RedactKey& key, std::vector<Span>& found) {
  if (key.key.size() < kRun || text.size() < kRun) return;
  const auto& grams = key.runs;
  for (size_t at = 0; at + kRun <= text.size(); ++at) {
    if (!key.run_starts[static_cast<unsigned char>(text[at])]) continue;
    if (std::binary_search(grams.begin(), grams.end(), gram_at(text, at))) found.emplace_back(at, at + kRun);
  }
}

// The byte ranges of the decoded text that are secrets.
std::vector<Span> secrets_in(std::string_view text, const RedactKey& key) {
  std::vector<Span> found;
  if (key.key.size() >= kShortestKey) {
    add_copies(text, key.key, found);
    add_runs(text, key, found);
    for (const auto& form : key.base64) add_copies(text, form, found);
  }
  for (size_t at = 0; at < text.size(); ++at) {
    if (!bearer_at(text, at)) continue;
    size_t start = at + 6;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (start == at + 6) continue;
    size_t end = start;
    while (end < text.size() && token_char(text[end])) ++end;
    if (end == start || text.substr(start, end - start) == "***") continue;
    found.emplace_back(start, end);
    at = end - 1;
  }
  return found;
}

// raw[from, to) with the raw spans of the decoded ranges replaced by "***";
// ranges that overlap or touch become one, and the part of one that began
// before `from` is left out without a mark (it was marked where it began).
std::string blot(std::string_view raw, const Decoded& decoded, const std::vector<Span>& ranges, size_t from,
                 size_t to) {
  std::vector<Span> spans;
  spans.reserve(ranges.size());
  for (auto [begin, end] : ranges) spans.emplace_back(decoded.span(begin).first, decoded.span(end - 1).second);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(to - from);
  size_t copied = from;
  for (size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    if (end <= copied || begin >= to) continue;
    if (begin >= copied) {
      out.append(raw.substr(copied, begin - copied));
      out += "***";
    }
    copied = std::min(end, to);
  }
  if (copied < to) out.append(raw.substr(copied, to - copied));
  return out;
}

bool starts_bearer(std::string_view tail) {
  static constexpr std::string_view kWord = "bearer";
  if (tail.size() > kWord.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kWord[i]) return false;
  }
  return true;
}

// Where, in the decoded text, a tail begins that a following piece could
// make (or make longer) a secret: a secret that reaches the end, the start
// of a run of the key or of one of its Base64 forms, a bearer token whose
// word or token has not ended. The size of the text when there is none.
size_t open_tail(std::string_view text, const RedactKey& redact_key, const std::vector<Span>& ranges) {
  std::string_view key = redact_key.key;
  size_t hold = text.size();
  for (auto [begin, end] : ranges) {
    if (end == text.size()) hold = std::min(hold, begin);
  }
  auto longest_tail = [&](auto fits, size_t most) {
    for (size_t length = std::min(text.size(), most); length > 0; --length) {
      if (!fits(text.substr(text.size() - length))) continue;
      hold = std::min(hold, text.size() - length);
      return;
    }
  };
  if (key.size() >= kShortestKey) {
    longest_tail([&](std::string_view tail) { return key.find(tail) != std::string_view::npos; }, key.size());
    for (const auto& form : redact_key.base64) {
      longest_tail([&](std::string_view tail) { return form.starts_with(tail); }, form.size());
    }
  }
  longest_tail(starts_bearer, 6);
  for (size_t at = 0; at < hold; ++at) {
    if (!bearer_at(text, at)) continue;
    size_t end = at + 6;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    while (end < text.size() && token_char(text[end])) ++end;
    if (end == text.size()) hold = std::min(hold, at);
  }
  return hold;
}

// Where an escape begins that the raw text's end leaves unfinished (at most
// a surrogate pair's twelve bytes back); the size when none may be.
size_t open_escape(std::string_view raw) {
  size_t hold = raw.size();
  size_t back = raw.size() > 12 ? raw.size() - 12 : 0;
  if (size_t slash = raw.find('\\', back); slash != std::string_view::npos) hold = slash;
  size_t percent_back = raw.size() > 2 ? raw.size() - 2 : 0;
  if (size_t percent = raw.find('%', percent_back); percent != std::string_view::npos) hold = std::min(hold, percent);
  return hold;
}

std::string clip(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  text.resize(cut);
  text += "…";
  return text;
}

}  // namespace

RedactKey::RedactKey(std::string api_key) : key(std::move(api_key)) {
  // Only a key long enough to be one is looked for at all.
  if (key.size() < kShortestKey) return;
  base64 = base64_forms(key);
  runs = runs_of(key);
  for (char c : key) run_starts[static_cast<unsigned char>(c)] = true;
}

std::string redact_secrets(std::string_view text, std::string_view api_key, size_t limit) {
  Decoded decoded = decode(text);
  auto ranges = secrets_in(decoded.text, RedactKey(std::string(api_key)));
  return clip(ranges.empty() ? std::string(text) : blot(text, decoded, ranges, 0, text.size()), limit);
}

std::string StreamRedactor::push(std::string_view piece) {
  raw_.append(piece);
  // An escape still open at the end is read once it is whole.
  std::string_view ready(raw_.data(), std::max(open_escape(raw_), answered_));
  Decoded decoded = decode(ready);
  auto ranges = secrets_in(decoded.text, key_);
  size_t tail = open_tail(decoded.text, key_, ranges);
  size_t hold = std::max(tail < decoded.text.size() ? decoded.span(tail).first : ready.size(), answered_);
  std::string out = blot(ready, decoded, ranges, answered_, hold);
  answered_ = hold;
  // What was answered is kept only as far back as a secret can reach.
  size_t keep = 6 * key_.key.size() + 64;
  if (answered_ > keep) {
    raw_.erase(0, answered_ - keep);
    answered_ = keep;
  }
  return out;
}

std::string StreamRedactor::finish() {
  Decoded decoded = decode(raw_);
  std::string out = blot(raw_, decoded, secrets_in(decoded.text, key_), answered_, raw_.size());
  raw_.clear();
  answered_ = 0;
  return out;
}

}  // namespace kw
