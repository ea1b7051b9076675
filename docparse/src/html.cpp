// HTML: the page is decoded to UTF-8 (detection or byte order mark; in-page
// charset declarations are not consulted), parsed by the standard tree
// construction and walked depth first in document order. Headings h1..h6
// open sections; links and images are written as short Markdown-like marks.
//
// The walk uses an explicit stack so that deeply nested markup cannot
// exhaust the thread's stack.
#include <gumbo.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "charset.h"
#include "file_io.h"
#include "html_heap.h"
#include "html_guard.h"
#include "guard.h"
#include "path_names.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kMaxSections = 200;

// Parse errors are not read, and the parser records each with a copy of
// the open elements: a page of broken markup cost time and memory in its
// errors alone.
GumboOptions parse_options(HtmlHeap& heap) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = &HtmlHeap::allocate;
  options.deallocator = &HtmlHeap::deallocate;
  // Gumbo hands userdata back as the first argument of both callbacks, which is how the static
  // functions find their heap. The heap must stay at this address for as long as the options are
  // in use.
  options.userdata = &heap;
  return options;
}

// Owns one parse: the heap, the options that point at it and the tree built from its blocks.
// Copying is deleted because copied options would still point at the first object's heap, and both
// destructors would destroy the same tree. The text passed in must outlive the object, since
// Gumbo's nodes keep pointers into it.
class GumboDocument {
 public:
  explicit GumboDocument(std::string_view text)
      : options_(parse_options(heap_)), output_(gumbo_parse_with_options(&options_, text.data(), text.size())) {}
  GumboDocument(const GumboDocument&) = delete;
  GumboDocument& operator=(const GumboDocument&) = delete;
  ~GumboDocument() {
    // The destructor body runs before the members are destroyed, so the heap is still there while
    // Gumbo gives its blocks back.
    if (output_) gumbo_destroy_output(&options_, output_);
  }
  const GumboNode* root() const { return output_ ? output_->document : nullptr; }

 private:
  // Declaration order matters: options_ stores the address of heap_, and the parse that fills
  // output_ allocates through both.
  HtmlHeap heap_;
  GumboOptions options_;
  GumboOutput* output_;
};

bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT; }

// Whitespace nodes count as text, so the gap between the words in "<b>a</b> <i>b</i>" is not lost.
bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Children as the document tree shows them. A template's content belongs
// to a separate fragment, not to the tree.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  return nullptr;
}

const GumboNode* child_at(const GumboVector* children, unsigned i) {
  return static_cast<const GumboNode*>(children->data[i]);
}

// The last child goes on the stack first, so the first one is popped next: children a, b, c are
// pushed as c, b, a and visited as a, b, c. Counting down from the length and using i - 1 keeps
// the unsigned index from wrapping, also for an empty list.
void push_children_reversed(std::vector<const GumboNode*>& stack, const GumboNode* node) {
  const GumboVector* children = children_of(node);
  if (!children) return;
  for (unsigned i = children->length; i > 0; --i) stack.push_back(child_at(children, i - 1));
}

// Returns the first match in document order, the root itself included, or null when the tree has
// no such element.
const GumboNode* first_element(const GumboNode* root, GumboTag tag) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (is_element(node) && node->v.element.tag == tag) return node;
    push_children_reversed(stack, node);
  }
  return nullptr;
}

// The tree builder can pass malformed bytes through (a numeric reference
// without ";" to a code point out of range), so every text taken from the
// tree is checked again.
std::string node_text(const GumboNode* node) { return to_valid_utf8(std::string_view(node->v.text.text)); }

// Joins the text nodes with nothing between them, unlike HtmlWalk::append, so "Data<b>base</b>" in
// a heading or link gives "Database".
std::string text_beneath(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (is_text(node)) out += node_text(node);
    push_children_reversed(stack, node);
  }
  return out;
}

// A missing attribute gives nullopt and one with an empty value gives an empty string; callers
// that need a value test for both.
std::optional<std::string> attribute(const GumboNode* element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
  if (!attr) return std::nullopt;
  return to_valid_utf8(std::string_view(attr->value));
}

// Returns 0 for a tag that is no heading, which visit_element uses as its "not a heading" test.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// Gathers sections, page text and counts in one pass. A section is stored only when it is closed,
// which happens at the next heading, so close_section() has to be called once more after walk() or
// the text since the last heading is missing from the sections.
class HtmlWalk {
 public:
  void walk(const GumboNode* start) {
    std::vector<const GumboNode*> stack{start};
    while (!stack.empty()) {
      const GumboNode* node = stack.back();
      stack.pop_back();
      if (is_text(node)) {
        append(node_text(node));
      } else if (is_element(node) && visit_element(node)) {
        push_children_reversed(stack, node);
      }
    }
  }

  // Text before the first heading becomes a level 0 section with a fixed title, unless it is
  // blank. A section opened by a heading is kept even when nothing follows the heading.
  void close_section() {
    if (!title_) {
      if (trim_unicode(section_buffer_).empty()) return;
      sections_.push_back({0, "正文", normalize_whitespace(section_buffer_)});
    } else {
      sections_.push_back({level_, std::move(*title_), normalize_whitespace(section_buffer_)});
    }
    section_buffer_.clear();
    level_ = 0;
    // Moving the string out leaves the optional engaged, so without the reset the next call would
    // take the section for a titled one.
    title_.reset();
  }

  std::vector<DocSection>& sections() { return sections_; }
  const std::string& page_text() const { return page_buffer_; }
  std::size_t heading_count() const { return heading_count_; }
  std::size_t link_count() const { return link_count_; }
  std::size_t image_count() const { return image_count_; }

 private:
  // The space keeps neighbouring fragments apart: "<td>a</td><td>b</td>" becomes "a b ". The
  // section buffer is emptied at each stored section, while the page buffer runs on to the end.
  void append(std::string_view fragment) {
    section_buffer_ += fragment;
    section_buffer_ += ' ';
    page_buffer_ += fragment;
    page_buffer_ += ' ';
  }

  // Handles one element; true when its children are to be walked.
  bool visit_element(const GumboNode* node) {
    GumboTag tag = node->v.element.tag;
    switch (tag) {
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_NOSCRIPT: return false;
      case GUMBO_TAG_A: return visit_link(node);
      case GUMBO_TAG_IMG: visit_image(node); return false;
      default: break;
    }
    // A heading's text is taken whole by visit_heading, so its children are not walked; walking
    // them would append the same text twice.
    if (int level = heading_level(tag)) {
      visit_heading(node, level);
      return false;
    }
    return true;
  }

  void visit_heading(const GumboNode* node, int level) {
    // The previous section must be closed first, while title_ and level_ still describe it. The
    // heading's own text is appended afterwards and so opens the new section's content as well as
    // being its title.
    close_section();
    std::string text = text_beneath(node);
    title_ = std::string(trim_unicode(text));
    level_ = static_cast<std::uint8_t>(level);
    ++heading_count_;
    append(text);
  }

  bool visit_link(const GumboNode* node) {
    ++link_count_;
    std::string text = text_beneath(node);
    std::string_view label = trim_unicode(text);
    auto href = attribute(node, "href");
    // Without a target or a label there is no mark to write, so the children are walked as
    // ordinary content. That is how the image in a link around nothing but an <img> still gets
    // visited. When the mark is written, returning false keeps the label from appearing a second
    // time.
    if (!href || href->empty() || label.empty()) return true;
    append(fmt::format("[{}]({})", label, *href));
    return false;
  }

  // Each visited image is counted, but only one with a non-empty alt leaves a mark in the text.
  void visit_image(const GumboNode* node) {
    auto alt = attribute(node, "alt");
    if (alt && !alt->empty()) append(fmt::format("[图: {}]", trim_unicode(*alt)));
    ++image_count_;
  }

  std::vector<DocSection> sections_;
  std::string page_buffer_;
  std::size_t heading_count_ = 0, link_count_ = 0, image_count_ = 0;
  std::string section_buffer_;
  std::uint8_t level_ = 0;
  std::optional<std::string> title_;
};

// The root must be the document node, since its document member is read directly. A page without a
// body, such as a frameset page, falls back to the last top-level child if that is an element;
// null means that nothing is walked.
const GumboNode* walk_start(const GumboNode* root) {
  if (const GumboNode* body = first_element(root, GUMBO_TAG_BODY)) return body;
  const GumboVector& top = root->v.document.children;
  if (top.length == 0) return nullptr;
  const GumboNode* last = child_at(&top, top.length - 1);
  return is_element(last) ? last : nullptr;
}

// A blank title counts as none, so that the caller goes on to its next choice.
std::optional<std::string> page_title(const GumboNode* root) {
  const GumboNode* title = first_element(root, GUMBO_TAG_TITLE);
  if (!title) return std::nullopt;
  std::string text(trim_unicode(text_beneath(title)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> first_level_one_title(const std::vector<DocSection>& sections) {
  for (const auto& section : sections) {
    if (section.level == 1) return section.title;
  }
  return std::nullopt;
}

ParseResult read_html_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  // Taken before the bytes are moved into the decoder; it is the size of the file as read, not of
  // the decoded text.
  std::size_t byte_count = bytes->size();
  DecodedText decoded = decode_text_owned(std::move(*bytes));
  // Has to run before the parse, because it bounds the nesting and attributes the tree builder
  // will see. It may replace the text, so the document is built from it only afterwards.
  guard_tree_builder_input(decoded.text);
  GumboDocument document(decoded.text);

  ParsedDocument doc;
  doc.mime = "text/html";
  doc.kind = DocKind::Html;
  HtmlWalk walk;
  if (const GumboNode* root = document.root()) {
    if (const GumboNode* start = walk_start(root)) walk.walk(start);
    walk.close_section();
    doc.title = page_title(root);
    if (const GumboNode* html = first_element(root, GUMBO_TAG_HTML)) {
      if (auto lang = attribute(html, "lang")) doc.metadata["lang"] = std::move(*lang);
    }
  }
  // The title falls back from <title> to the first level 1 heading, then to the file name. This
  // precedes the cut below, so a level 1 heading past the section limit can still supply it.
  if (!doc.title) doc.title = first_level_one_title(walk.sections());
  if (!doc.title) doc.title = file_stem_utf8(path);
  doc.plain_text = normalize_whitespace(walk.page_text());
  // Only the section list is cut: with 250 sections the first 200 stay and "truncated" is set,
  // while the plain text and the counts still cover the whole walk. The key is absent when nothing
  // was cut.
  if (walk.sections().size() > kMaxSections) {
    walk.sections().resize(kMaxSections);
    doc.metadata["truncated"] = "true";
  }
  doc.sections = std::move(walk.sections());
  doc.metadata["byte_count"] = std::to_string(byte_count);
  doc.metadata["heading_count"] = std::to_string(walk.heading_count());
  doc.metadata["link_count"] = std::to_string(walk.link_count());
  doc.metadata["image_count"] = std::to_string(walk.image_count());
  return doc;
}

}  // namespace

// Failures to read the file come back as error values from read_html_file; exceptions thrown on
// the way, such as a failed allocation, are turned into an Io error by guarded.
ParseResult parse_html_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Io, [&] { return read_html_file(path); });
}

}  // namespace kw::docparse
