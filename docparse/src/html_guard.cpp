#include "html_guard.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

// The guard reads every tag of every page, so it works on views into the
// page: no name is copied, and a name's classes come from one lookup in a
// table built at compile time.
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

// Roots of SVG and MathML content.
constexpr std::array<std::string_view, 2> kForeignRoots{"svg", "math"};

enum NameClass : std::uint8_t {
  kVoid = 1 << 0,
  kRawText = 1 << 1,
  kImplicit = 1 << 2,
  kSingleton = 1 << 3,
  kFormattingClass = 1 << 4,
  kBlockingClass = 1 << 5,
  kForeignRoot = 1 << 6,
};

struct NameInfo {
  std::string_view name;  // lower case
  std::uint8_t classes = 0;
  std::uint8_t formatting = 0;  // index into kFormatting when kFormattingClass
};

template <std::size_t N>
constexpr void add_names(std::vector<NameInfo>& out, const std::array<std::string_view, N>& names, NameClass cls) {
  for (std::size_t i = 0; i < N; ++i) {
    auto it = std::find_if(out.begin(), out.end(), [&](const NameInfo& info) { return info.name == names[i]; });
    if (it == out.end()) it = out.insert(out.end(), NameInfo{names[i]});
    it->classes |= cls;
    if (cls == kFormattingClass) it->formatting = static_cast<std::uint8_t>(i);
  }
}

constexpr std::vector<NameInfo> all_names() {
  std::vector<NameInfo> out;
  add_names(out, kVoidElements, kVoid);
  add_names(out, kRawTextElements, kRawText);
  add_names(out, kImplicitlyClosed, kImplicit);
  add_names(out, kSingletons, kSingleton);
  add_names(out, kFormatting, kFormattingClass);
  add_names(out, kBlocking, kBlockingClass);
  add_names(out, kForeignRoots, kForeignRoot);
  return out;
}

// Byte classes and lower case by table: the guard looks at most bytes of
// a page once or twice, and a lookup costs less than a chain of tests.
enum ByteClass : std::uint8_t { kSpace = 1 << 0, kNameEnd = 1 << 1, kLetter = 1 << 2 };

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f'}) table[c] = kSpace | kNameEnd;
  table['/'] = table['>'] = kNameEnd;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = kLetter;
  return table;
}();

constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();

constexpr char ascii_lower(char c) { return kLower[static_cast<unsigned char>(c)]; }

constexpr bool has_class(char c, ByteClass cls) { return kByteClasses[static_cast<unsigned char>(c)] & cls; }

constexpr std::size_t kNameSlots = 256;

constexpr std::size_t name_hash(std::string_view lower) {
  std::size_t hash = lower.size();
  for (char c : lower) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash % kNameSlots;
}

// Every name with a class, in an open-addressed table: a tag costs one
// hash of its name and mostly one comparison.
constexpr std::array<NameInfo, kNameSlots> kNames = [] {
  std::array<NameInfo, kNameSlots> table{};
  for (const NameInfo& info : all_names()) {
    std::size_t slot = name_hash(info.name);
    while (!table[slot].name.empty()) slot = (slot + 1) % kNameSlots;
    table[slot] = info;
  }
  return table;
}();

constexpr std::size_t kLongestName = [] {
  std::size_t longest = 0;
  for (const auto& info : kNames) longest = std::max(longest, info.name.size());
  return longest;
}();

// Names as the tokenizer compares them: only ASCII letters fold.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

const NameInfo* find_name(std::string_view name) {
  if (name.size() > kLongestName) return nullptr;
  std::array<char, kLongestName> buffer{};
  for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = ascii_lower(name[i]);
  std::string_view lower(buffer.data(), name.size());
  for (std::size_t slot = name_hash(lower);; slot = (slot + 1) % kNameSlots) {
    const NameInfo& info = kNames[slot];
    if (info.name.empty()) return nullptr;
    if (info.name == lower) return &info;
  }
}

bool is_letter(char c) { return has_class(c, kLetter); }

bool is_html_space(char c) { return has_class(c, kSpace); }

bool ends_name(char c) { return has_class(c, kNameEnd); }

// A tag name as the tokenizer reads it: up to white space, '/' or '>'.
std::string_view name_at(std::string_view html, std::size_t pos) {
  std::size_t end = pos;
  while (end < html.size() && !ends_name(html[end])) ++end;
  return html.substr(pos, end - pos);
}

// A tag as the tokenizer reads it from the end of its name. `end` is one
// past the '>' that ends it, or the end of the text for a tag never
// closed. A quote delimits only a value right after '=', elsewhere it is a
// character like any other. When the tag holds more attributes than asked
// for, `kept_end` is one past the last one kept.
struct TagExtent {
  std::size_t end = 0;
  std::size_t kept_end = std::string_view::npos;
  bool closed = false;

  bool over_attributes() const { return kept_end != std::string_view::npos; }
};

TagExtent scan_tag(std::string_view html, std::size_t pos, std::size_t max_attributes) {
  const std::size_t n = html.size();
  TagExtent tag{n};
  std::size_t count = 0, attribute_end = pos;
  for (;;) {
    while (pos < n && (is_html_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= n) return tag;
    if (html[pos] == '>') {
      tag.end = pos + 1;
      tag.closed = true;
      return tag;
    }
    if (++count > max_attributes && !tag.over_attributes()) tag.kept_end = attribute_end;
    ++pos;  // an attribute name's first character, '=' included
    while (pos < n && !ends_name(html[pos]) && html[pos] != '=') ++pos;
    attribute_end = pos;
    while (pos < n && is_html_space(html[pos])) ++pos;
    if (pos >= n || html[pos] != '=') continue;
    ++pos;
    while (pos < n && is_html_space(html[pos])) ++pos;
    if (pos >= n) return tag;
    if (html[pos] == '"' || html[pos] == '\'') {
      std::size_t close = html.find(html[pos], pos + 1);
      if (close == std::string_view::npos) return tag;
      pos = close + 1;
    } else {
      while (pos < n && !is_html_space(html[pos]) && html[pos] != '>') ++pos;
    }
    attribute_end = pos;
  }
}

// Where "</" and then `name` (lower case) first start at or after `from`,
// in any case; the end of the text when nowhere.
std::size_t find_end_tag_start(std::string_view html, std::string_view name, std::size_t from) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 1)) {
    if (html.size() - at - 2 >= name.size() && same_name(html.substr(at + 2, name.size()), name)) return at;
  }
  return html.size();
}

// One past a comment opened at `pos`. "<!-->" and "<!--->" are whole
// comments; "--!>" ends one as "-->" does.
std::size_t comment_end(std::string_view html, std::size_t pos) {
  std::size_t close = std::min(html.find("-->", pos + 2), html.find("--!>", pos + 4));
  if (close == std::string_view::npos) return html.size();
  return close + (html[close + 2] == '!' ? 4 : 3);
}

struct OpenElement {
  std::string_view name;  // as written in the page
  const NameInfo* info;   // nullptr for a name of no class
  bool foreign;           // an SVG or MathML element

  bool has(NameClass cls) const { return info && (info->classes & cls); }
};

// The attributes of a tag past the count kept: html[from, to) is left out
// and the tag ends with `ending` instead.
struct AttributeCut {
  std::size_t from;
  std::size_t to;
  std::string_view ending;
};

AttributeCut cut_attributes(std::string_view html, const TagExtent& tag) {
  bool self_closing = tag.closed && tag.end >= 2 && html[tag.end - 2] == '/';
  // The space ends an unquoted value before the tag's own end.
  return {tag.kept_end, tag.end, !tag.closed ? "" : self_closing ? " />" : " >"};
}

class TreeBuilderGuard {
 public:
  TreeBuilderGuard(std::string_view html, HtmlBounds bounds)
      : html_(html), max_depth_(bounds.max_depth), max_attributes_(bounds.max_attributes) {
    open_.reserve(std::min(max_depth_, kMaxHtmlNesting));
  }

  bool run(std::string& out) {
    bool changed = false;
    auto begin_change = [&] {
      if (!changed) out.reserve(html_.size());
      changed = true;
    };
    std::size_t copied = 0, pos = 0;
    while ((pos = html_.find('<', pos)) != std::string_view::npos) {
      std::size_t end = pos;
      cuts_.clear();
      if (!step(pos, end)) {
        begin_change();
        out.append(html_, copied, pos - copied);
        out += ' ';  // keeps the words on both sides of the tag apart
        copied = end;
      } else {
        for (const AttributeCut& cut : cuts_) {
          begin_change();
          out.append(html_, copied, cut.from - copied);
          out += cut.ending;
          copied = cut.to;
        }
      }
      pos = end;
    }
    if (changed) out.append(html_, copied, std::string_view::npos);
    return changed;
  }

 private:
  std::size_t depth() const { return open_.size() + reopened_; }

  // Handles the markup at html_[pos] == '<'; false when the tag is to be
  // left out. `end` is set one past what was handled.
  bool step(std::size_t pos, std::size_t& end) {
    const char next = pos + 1 < html_.size() ? html_[pos + 1] : '\0';
    if (next == '!' && html_.compare(pos, 4, "<!--") == 0) {
      end = comment_end(html_, pos);
      return true;
    }
    if (next == '!' || next == '?') {
      // Bogus comments and doctypes end at the first '>', quoted or not.
      std::size_t close = html_.find('>', pos);
      end = close == std::string_view::npos ? html_.size() : close + 1;
      return true;
    }
    bool closing = next == '/';
    std::size_t start = pos + (closing ? 2 : 1);
    if (start >= html_.size() || !is_letter(html_[start])) {
      end = pos + 1;
      return true;
    }
    std::string_view name = name_at(html_, start);
    end = tag_end(start + name.size());
    const NameInfo* info = find_name(name);
    // Past the depth, an end tag that closes nothing goes with the start
    // tags left out.
    if (closing) return close(name, info) || depth() < max_depth_;
    return open(name, info, end);
  }

  bool open(std::string_view name, const NameInfo* info, std::size_t& end) {
    if (foreign_ > 0) {
      // SVG and MathML: no void, implicitly closed or raw-text names, and
      // "/>" closes the element at once.
      if (self_closing(end)) return true;
      return push({name, info, true});
    }
    std::uint8_t classes = info ? info->classes : 0;
    if (classes & (kSingleton | kVoid | kImplicit)) return true;
    if (classes & kRawText) {
      std::size_t close = find_end_tag_start(html_, info->name, end);
      end = close >= html_.size() ? html_.size() : tag_end(close + 2 + name_at(html_, close + 2).size());
      return true;
    }
    bool starts_foreign = classes & kForeignRoot;
    if (starts_foreign && self_closing(end)) return true;
    return push({name, info, starts_foreign});
  }

  // One past the tag whose name ends at `pos`; a tag over the attribute
  // count is noted for the copy.
  std::size_t tag_end(std::size_t pos) {
    TagExtent tag = scan_tag(html_, pos, max_attributes_);
    if (tag.over_attributes()) cuts_.push_back(cut_attributes(html_, tag));
    return tag.end;
  }

  bool push(const OpenElement& element) {
    if (depth() >= max_depth_) return false;
    open_.push_back(element);
    if (element.has(kForeignRoot)) ++foreign_;
    return true;
  }

  // Closes the nearest open element of that name when no element in
  // between would stop the builder; formatting elements closed in passing
  // stay counted until their own end tag. True when something was closed.
  bool close(std::string_view name, const NameInfo* info) {
    for (std::size_t i = open_.size(); i > 0; --i) {
      const OpenElement& element = open_[i - 1];
      if (same_name(element.name, name)) {
        for (std::size_t j = open_.size(); j > i; --j) {
          const OpenElement& passed = open_.back();
          if (!passed.foreign && passed.has(kFormattingClass)) {
            ++reopened_;
            ++reopened_by_name_[passed.info->formatting];
          }
          pop();
        }
        pop();
        return true;
      }
      if (!element.foreign && element.has(kBlockingClass)) break;
    }
    if (info && (info->classes & kFormattingClass) && reopened_by_name_[info->formatting] > 0) {
      --reopened_by_name_[info->formatting];
      --reopened_;
      return true;
    }
    return false;
  }

  void pop() {
    if (open_.back().has(kForeignRoot)) --foreign_;
    open_.pop_back();
  }

  bool self_closing(std::size_t end) const { return end >= 2 && html_[end - 1] == '>' && html_[end - 2] == '/'; }

  std::string_view html_;
  std::size_t max_depth_;
  std::size_t max_attributes_;
  std::vector<AttributeCut> cuts_;  // of the step at hand, in page order
  std::vector<OpenElement> open_;
  std::size_t foreign_ = 0;
  std::size_t reopened_ = 0;
  std::array<std::size_t, kFormatting.size()> reopened_by_name_{};
};

}  // namespace

bool guard_tree_builder_input(std::string& html, HtmlBounds bounds) {
  std::string out;
  if (!TreeBuilderGuard(html, bounds).run(out)) return false;
  html = std::move(out);
  return true;
}

}  // namespace kw::docparse
