#include "html_nesting.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <vector>


namespace kw::docparse {
namespace {

constexpr std::array<std::string_view, 16> kVoidElements{
    "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track",
    "wbr", "frame"};

// Elements whose content is text up to their own end tag (in HTML content).
constexpr std::array<std::string_view, 9> kRawTextElements{
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"};

// Elements a following sibling closes (<p>, <li>, <td> written without end
// tags); counting them would take a long flat page for a deep one. Ruby's
// rt and rp are not here: outside a ruby they nest.
constexpr std::array<std::string_view, 12> kImplicitlyClosed{
    "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "tbody", "thead", "tfoot"};

// The builder never nests these: a second one merges into the first.
constexpr std::array<std::string_view, 3> kSingletons{"html", "head", "body"};

// Formatting elements: when an end tag of another element closes them,
// the builder reopens them before the next content.
constexpr std::array<std::string_view, 14> kFormatting{
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};

// Elements an end tag of another name does not close past: scope markers
// and the builder's special elements.
constexpr std::array<std::string_view, 78> kBlocking{
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
    "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
    "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6",
    "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
    "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param", "plaintext",
    "pre", "script", "section", "select", "source", "style", "summary", "table", "tbody", "td", "template",
    "textarea", "tfoot", "th", "thead", "title", "tr"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A tag name as the tokenizer reads it: up to white space, '/' or '>'.
std::string lower_name(std::string_view html, std::size_t pos) {
  std::string name;
  while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '/' && html[pos] != '>') {
    char c = html[pos++];
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// One past the '>' that ends the tag whose name starts at `pos`, read as
// the tokenizer reads it: a quote delimits only a value right after '=',
// elsewhere it is a character like any other. The end of the text for a
// tag never closed.
std::size_t tag_end_after_name(std::string_view html, std::size_t pos) {
  const std::size_t n = html.size();
  auto ends_token = [&](std::size_t i) { return is_html_space(html[i]) || html[i] == '/' || html[i] == '>'; };
  while (pos < n && !ends_token(pos)) ++pos;
  for (;;) {
    while (pos < n && (is_html_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= n) return n;
    if (html[pos] == '>') return pos + 1;
    ++pos;  // an attribute name's first character, '=' included
    while (pos < n && !ends_token(pos) && html[pos] != '=') ++pos;
    while (pos < n && is_html_space(html[pos])) ++pos;
    if (pos >= n || html[pos] != '=') continue;
    ++pos;
    while (pos < n && is_html_space(html[pos])) ++pos;
    if (pos >= n) return n;
    if (html[pos] == '"' || html[pos] == '\'') {
      std::size_t close = html.find(html[pos], pos + 1);
      if (close == std::string_view::npos) return n;
      pos = close + 1;
    } else {
      while (pos < n && !is_html_space(html[pos]) && html[pos] != '>') ++pos;
    }
  }
}

std::size_t find_case_insensitive(std::string_view html, std::string_view needle, std::size_t from) {
  auto it = std::search(html.begin() + static_cast<std::ptrdiff_t>(from), html.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  return it == html.end() ? html.size() : static_cast<std::size_t>(it - html.begin());
}

// One past a comment opened at `pos`. "<!-->" and "<!--->" are whole
// comments; "--!>" ends one as "-->" does.
std::size_t comment_end(std::string_view html, std::size_t pos) {
  std::size_t close = std::min(html.find("-->", pos + 2), html.find("--!>", pos + 4));
  if (close == std::string_view::npos) return html.size();
  return close + (html[close + 2] == '!' ? 4 : 3);
}

struct OpenElement {
  std::string name;
  bool foreign;  // an SVG or MathML element
};

class NestingGuard {
 public:
  NestingGuard(std::string_view html, std::size_t max_depth) : html_(html), max_depth_(max_depth) {}

  bool run(std::string& out) {
    bool dropped = false;
    std::size_t copied = 0, pos = 0;
    while ((pos = html_.find('<', pos)) != std::string_view::npos) {
      std::size_t end = pos;
      if (!step(pos, end)) {
        if (!dropped) out.reserve(html_.size());
        dropped = true;
        out.append(html_, copied, pos - copied);
        out += ' ';  // keeps the words on both sides of the tag apart
        copied = end;
      }
      pos = end;
    }
    if (dropped) out.append(html_, copied, std::string_view::npos);
    return dropped;
  }

 private:
  std::size_t depth() const { return open_.size() + reopened_; }

  // Handles the markup at html_[pos] == '<'; false when the tag is to be
  // left out. `end` is set one past what was handled.
  bool step(std::size_t pos, std::size_t& end) {
    if (html_.compare(pos, 4, "<!--") == 0) {
      end = comment_end(html_, pos);
      return true;
    }
    if (pos + 1 < html_.size() && (html_[pos + 1] == '!' || html_[pos + 1] == '?')) {
      // Bogus comments and doctypes end at the first '>', quoted or not.
      std::size_t close = html_.find('>', pos);
      end = close == std::string_view::npos ? html_.size() : close + 1;
      return true;
    }
    bool closing = pos + 1 < html_.size() && html_[pos + 1] == '/';
    std::size_t name_at = pos + (closing ? 2 : 1);
    if (name_at >= html_.size() || !is_letter(html_[name_at])) {
      end = pos + 1;
      return true;
    }
    std::string name = lower_name(html_, name_at);
    end = tag_end_after_name(html_, name_at);
    // Past the depth, an end tag that closes nothing goes with the start
    // tags left out.
    if (closing) return close(name) || depth() < max_depth_;
    return open(name, pos, end);
  }

  bool open(const std::string& name, std::size_t pos, std::size_t& end) {
    if (foreign_ > 0) {
      // SVG and MathML: no void, implicitly closed or raw-text names, and
      // "/>" closes the element at once.
      if (self_closing(end)) return true;
      return push(name, true);
    }
    if (is_one_of(kSingletons, name) || is_one_of(kVoidElements, name) || is_one_of(kImplicitlyClosed, name)) {
      return true;
    }
    if (is_one_of(kRawTextElements, name)) {
      std::size_t close = find_case_insensitive(html_, "</" + name, end);
      end = close >= html_.size() ? html_.size() : tag_end_after_name(html_, close + 2);
      return true;
    }
    bool starts_foreign = name == "svg" || name == "math";
    if (starts_foreign && self_closing(end)) return true;
    return push(name, starts_foreign);
  }

  bool push(const std::string& name, bool foreign) {
    if (depth() >= max_depth_) return false;
    open_.push_back({name, foreign});
    if (name == "svg" || name == "math") ++foreign_;
    return true;
  }

  // Closes the nearest open element of that name when no element in
  // between would stop the builder; formatting elements closed in passing
  // stay counted until their own end tag. True when something was closed.
  bool close(const std::string& name) {
    for (std::size_t i = open_.size(); i > 0; --i) {
      const OpenElement& element = open_[i - 1];
      if (element.name == name) {
        for (std::size_t j = open_.size(); j > i; --j) {
          if (!open_[j - 1].foreign && is_one_of(kFormatting, open_[j - 1].name)) {
            ++reopened_;
            ++reopened_by_name_[open_[j - 1].name];
          }
          pop();
        }
        pop();
        return true;
      }
      if (!element.foreign && is_one_of(kBlocking, element.name)) break;
    }
    auto it = reopened_by_name_.find(name);
    if (it != reopened_by_name_.end() && it->second > 0) {
      --it->second;
      --reopened_;
      return true;
    }
    return false;
  }

  void pop() {
    const OpenElement& element = open_.back();
    if (element.name == "svg" || element.name == "math") --foreign_;
    open_.pop_back();
  }

  bool self_closing(std::size_t end) const { return end >= 2 && html_[end - 1] == '>' && html_[end - 2] == '/'; }

  std::string_view html_;
  std::size_t max_depth_;
  std::vector<OpenElement> open_;
  std::size_t foreign_ = 0;
  std::size_t reopened_ = 0;
  std::map<std::string, std::size_t, std::less<>> reopened_by_name_;
};

}  // namespace

bool flatten_deep_nesting(std::string& html, std::size_t max_depth) {
  std::string out;
  if (!NestingGuard(html, max_depth).run(out)) return false;
  html = std::move(out);
  return true;
}

}  // namespace kw::docparse
