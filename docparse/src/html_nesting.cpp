#include "html_nesting.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "xml_pull.h"

namespace kw::docparse {
namespace {

constexpr std::array<std::string_view, 16> kVoidElements{
    "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track",
    "wbr", "frame"};

// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 9> kRawTextElements{
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"};

// Elements a following sibling usually closes (<p>, <li>, <td> written
// without end tags); counting them would take a long flat page for a
// deep one.
constexpr std::array<std::string_view, 14> kImplicitlyClosed{
    "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "tbody", "thead", "tfoot", "rt", "rp"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower_name(std::string_view html, std::size_t pos) {
  std::string name;
  while (pos < html.size() && (is_letter(html[pos]) || (html[pos] >= '0' && html[pos] <= '9') || html[pos] == '-')) {
    char c = html[pos++];
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// Just past the tag opened at `pos`; the end of the text for an unclosed tag.
std::size_t after_tag(std::string_view html, std::size_t pos) {
  std::size_t end = tag_end(html, pos);
  return end == std::string_view::npos ? html.size() : end + 1;
}

std::size_t find_case_insensitive(std::string_view html, std::string_view needle, std::size_t from) {
  auto it = std::search(html.begin() + static_cast<std::ptrdiff_t>(from), html.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  return it == html.end() ? html.size() : static_cast<std::size_t>(it - html.begin());
}

struct Tag {
  std::size_t end;  // one past the tag (or past the raw text and its end tag)
  int depth_change;
};

// Classifies the markup at html[pos] == '<'.
Tag scan_tag(std::string_view html, std::size_t pos) {
  if (html.compare(pos, 4, "<!--") == 0) {
    std::size_t close = html.find("-->", pos + 4);
    return {close == std::string_view::npos ? html.size() : close + 3, 0};
  }
  if (pos + 1 < html.size() && (html[pos + 1] == '!' || html[pos + 1] == '?')) {
    return {after_tag(html, pos), 0};
  }
  bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
  std::size_t name_at = pos + (closing ? 2 : 1);
  if (name_at >= html.size() || !is_letter(html[name_at])) return {pos + 1, 0};
  std::string name = lower_name(html, name_at);
  std::size_t end = after_tag(html, name_at);
  if (is_one_of(kImplicitlyClosed, name)) return {end, 0};
  if (closing) return {end, -1};
  if (is_one_of(kVoidElements, name)) return {end, 0};
  if (is_one_of(kRawTextElements, name)) {
    std::size_t close = find_case_insensitive(html, "</" + name, end);
    return {close >= html.size() ? html.size() : after_tag(html, close), 0};
  }
  return {end, 1};
}

}  // namespace

bool flatten_deep_nesting(std::string& html, std::size_t max_depth) {
  std::string out;
  bool dropped = false;
  std::size_t depth = 0, copied = 0, pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    Tag tag = scan_tag(html, pos);
    bool keep = true;
    if (tag.depth_change > 0) {
      keep = depth < max_depth;
      ++depth;
    } else if (tag.depth_change < 0 && depth > 0) {
      --depth;
      keep = depth < max_depth;
    }
    if (!keep) {
      if (!dropped) out.reserve(html.size());
      dropped = true;
      out.append(html, copied, pos - copied);
      out += ' ';  // keeps the words on both sides of the tag apart
      copied = tag.end;
    }
    pos = tag.end;
  }
  if (!dropped) return false;
  out.append(html, copied, std::string::npos);
  html = std::move(out);
  return true;
}

}  // namespace kw::docparse
