#include "common/redact.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace kw {

namespace {

// A short key would blot out ordinary words; real keys are long.
constexpr size_t kShortestKey = 6;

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

Decoded decode(std::string_view raw) {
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

bool token_char(char c) { return c != '"' && c != '\'' && c != ',' && !std::isspace(static_cast<unsigned char>(c)); }

bool bearer_at(std::string_view text, size_t at) {
  static constexpr std::string_view kWord = "bearer";
  if (at + kWord.size() >= text.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kWord[i]) return false;
  }
  return at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

// The byte ranges of the decoded text that are secrets.
std::vector<Span> secrets_in(std::string_view text, std::string_view api_key) {
  std::vector<Span> found;
  if (api_key.size() >= kShortestKey) {
    for (size_t at = text.find(api_key); at != std::string_view::npos; at = text.find(api_key, at + api_key.size())) {
      found.emplace_back(at, at + api_key.size());
    }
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

// `raw` with the raw spans of the decoded ranges replaced by "***"; ranges
// that overlap or touch become one.
std::string blot(std::string_view raw, const Decoded& decoded, const std::vector<Span>& ranges) {
  std::vector<Span> spans;
  spans.reserve(ranges.size());
  for (auto [begin, end] : ranges) spans.emplace_back(decoded.span(begin).first, decoded.span(end - 1).second);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(raw.size());
  size_t copied = 0;
  for (size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(raw.substr(copied, begin - copied));
    out += "***";
    copied = end;
  }
  out.append(raw.substr(copied));
  return out;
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

std::string redact_secrets(std::string_view text, std::string_view api_key, size_t limit) {
  Decoded decoded = decode(text);
  auto ranges = secrets_in(decoded.text, api_key);
  return clip(ranges.empty() ? std::string(text) : blot(text, decoded, ranges), limit);
}

}  // namespace kw
