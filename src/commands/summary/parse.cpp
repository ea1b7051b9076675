/*
 * Turns a model's reply into a summary text and, where possible, a cleaned record, trying the
 * strictest reading first. The trimmed reply loses its code fence and is read as a JSON object; if
 * that fails, a hand scan looks for the summary value alone. What is left becomes either the
 * incomplete notice or the reply's own text. Two writers then give a record its text form and its
 * JSON value form.
 */
#include "commands/summary/parse.h"

#include <array>
#include <charconv>

#include "common/text.h"
#include "common/unicode_text.h"
#include "json/writer.h"

namespace kw::summary {

namespace {

constexpr std::string_view kFence = "```";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The reply without a surrounding Markdown code fence. A reply that does
// not open with a fence is returned as it is.
std::string_view strip_fence(std::string_view trimmed) {
  // The longer opening is tested first, or "json" would stay in the text. For example,
  // "```json\n{}\n```" becomes "{}".
  std::string_view rest;
  if (starts_with(trimmed, "```json")) rest = trimmed.substr(7);
  else if (starts_with(trimmed, kFence)) rest = trimmed.substr(3);
  else return trimmed;
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  // The closing fence is optional, since a cut-off reply may have none.
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == kFence) rest.remove_suffix(3);
  return trim_white_space(rest);
}

std::optional<std::string> clean_text(std::optional<std::string> v) {
  if (v && is_placeholder_value(*v)) return std::nullopt;
  return v;
}

std::vector<std::string> clean_list(std::vector<std::string> items) {
  std::erase_if(items, [](const std::string& s) { return is_placeholder_value(s); });
  return items;
}

// Stricter than the other texts: only three values pass, in lower case. " Public" becomes
// "public", while "secret" is dropped.
std::optional<std::string> clean_classification(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string c = lower_full(trim_white_space(*v));
  if (c == "public" || c == "internal" || c == "confidential") return c;
  return std::nullopt;
}

// The record read from the one slice between the first "{" and the last "}".
std::optional<ArchivalMetadata> read_object_slice(std::string_view cleaned) {
  // Prose around the object is skipped, and nested objects stay whole because the last brace ends
  // the slice. With "}" before "{" there is no slice to read.
  size_t open = cleaned.find('{');
  size_t close = cleaned.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  auto read = records::from_json_text<ArchivalMetadata>(cleaned.substr(open, close - open + 1));
  if (!read) return std::nullopt;
  ArchivalMetadata rec = std::move(read).value();
  std::string summary(trim_white_space(rec.summary));
  // A blank summary discards the whole record, even if other fields are filled, and the caller
  // moves on to the fallback scan.
  if (summary.empty()) return std::nullopt;
  rec.summary = std::move(summary);
  rec.title = clean_text(std::move(rec.title));
  rec.doc_type = clean_text(std::move(rec.doc_type));
  rec.created_date = clean_text(std::move(rec.created_date));
  rec.language = clean_text(std::move(rec.language));
  rec.classification = clean_classification(rec.classification);
  rec.subjects = clean_list(std::move(rec.subjects));
  rec.responsible = clean_list(std::move(rec.responsible));
  return rec;
}

// One code point of well-formed UTF-8 at `i`, advancing `i`; a stray byte
// counts as one character.
std::string_view next_char(std::string_view s, size_t& i) {
  // Needs i below s.size(). At least one byte is taken each time, so the loops that call this
  // always end.
  size_t start = i++;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return s.substr(start, i - start);
}

// Up to four characters read as a hexadecimal number (an optional leading
// "+"); the character when it is a Unicode scalar value.
std::optional<char32_t> hex_scalar(std::string_view digits) {
  if (starts_with(digits, "+")) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars stops at the first bad digit and still reports success, so "12g4" is refused only
  // by the check on end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Surrogates are not scalar values and have no valid UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The quoted value after the first "summary" key, unescaped; read up to the
// closing quote or the end of a cut-off reply.
std::optional<std::string> fallback_summary(std::string_view cleaned) {
  size_t key = cleaned.find("\"summary\"");
  if (key == std::string_view::npos) key = cleaned.find("'summary'");
  if (key == std::string_view::npos) return std::nullopt;
  // Both quoted forms of the key are 9 bytes long, so the search for the colon starts just after
  // the key.
  size_t colon = cleaned.find(':', key + 9);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view after = cleaned.substr(colon + 1);
  std::string_view lead_trimmed = trim_white_space(after);
  // Only a double-quoted value is accepted, even after a single-quoted key; null or a number gives
  // no summary.
  if (lead_trimmed.empty() || lead_trimmed.front() != '"') return std::nullopt;
  // The trimmed view points into the same bytes as after, so the pointer difference counts the
  // skipped white space; 1 more steps over the opening quote.
  std::string_view s = after.substr(static_cast<size_t>(lead_trimmed.data() - after.data()) + 1);

  std::string value;
  size_t i = 0;
  while (i < s.size()) {
    std::string_view c = next_char(s, i);
    if (c == "\"") break;
    if (c != "\\") {
      value += c;
      continue;
    }
    // A backslash that ends a cut-off reply has nothing to escape and is dropped.
    if (i >= s.size()) break;
    std::string_view e = next_char(s, i);
    if (e == "n") value += '\n';
    else if (e == "r") value += '\r';
    else if (e == "t") value += '\t';
    else if (e == "\\") value += '\\';
    else if (e == "\"") value += '"';
    else if (e == "/") value += '/';
    else if (e == "u") {
      size_t start = i;
      for (int k = 0; k < 4 && i < s.size(); ++k) next_char(s, i);
      if (auto cp = hex_scalar(s.substr(start, i - start))) text::append_utf8(value, *cp);
    } else {
      // An unknown escape keeps its backslash, so \d stays as \d.
      value += '\\';
      value += e;
    }
  }
  std::string trimmed(trim_white_space(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// An empty list writes neither key nor brackets.
void write_list(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  w.key(key);
  w.begin_array();
  for (const auto& item : items) {
    w.element();
    w.string(item);
  }
  w.end_array();
}

void write_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

bool is_placeholder_value(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kPlaceholders{"", "n/a", "null", "none", "unknown", "未知"};
  // The whole value must match: " N/A " is a placeholder, "unknown author" is not.
  std::string lowered = lower_full(trim_white_space(value));
  for (auto p : kPlaceholders) {
    if (lowered == p) return true;
  }
  return false;
}

SummaryReply parse_summary_reply(std::string_view reply) {
  std::string_view trimmed = trim_white_space(reply);
  if (trimmed.empty()) return {};
  std::string_view cleaned = strip_fence(trimmed);
  if (auto rec = read_object_slice(cleaned)) {
    // Copied before the record is moved, so both parts of the answer hold the same text.
    std::string summary = rec->summary;
    return {std::move(summary), std::move(rec)};
  }
  if (auto summary = fallback_summary(cleaned)) return {std::move(*summary), std::nullopt};
  // Broken JSON is answered with the notice instead of being shown as a summary.
  if (starts_with(cleaned, "{") || starts_with(cleaned, kFence)) return {std::string(kIncompleteReplyNotice), std::nullopt};
  // Answers the trimmed reply, not the cleaned one: a reply of just "```" is empty once cleaned,
  // yet the text must not be empty.
  return {std::string(trimmed), std::nullopt};
}

// Members are written by hand, not taken from fields(), so a new field needs a line here and in
// archival_json_value. The order of the calls is the order in the text.
std::string archival_json_text(const ArchivalMetadata& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("summary");
  w.string(r.summary);
  write_text(w, "title", r.title);
  write_text(w, "docType", r.doc_type);
  write_list(w, "subjects", r.subjects);
  write_list(w, "responsible", r.responsible);
  write_text(w, "createdDate", r.created_date);
  write_text(w, "classification", r.classification);
  write_text(w, "language", r.language);
  w.end_object();
  return out;
}

// Applies the same omission rules as archival_json_text, so both forms hold the same members.
json::Value archival_json_value(const ArchivalMetadata& r) {
  json::Object o;
  auto text = [&](std::string key, const std::optional<std::string>& v) {
    if (v) o.set(std::move(key), json::Value(*v));
  };
  auto list = [&](std::string key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    json::Array a;
    for (const auto& item : items) a.emplace_back(item);
    o.set(std::move(key), json::Value(std::move(a)));
  };
  o.set("summary", json::Value(r.summary));
  text("title", r.title);
  text("docType", r.doc_type);
  list("subjects", r.subjects);
  list("responsible", r.responsible);
  text("createdDate", r.created_date);
  text("classification", r.classification);
  text("language", r.language);
  return json::Value(std::move(o));
}

}  // namespace kw::summary
