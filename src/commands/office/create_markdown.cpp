/*
 * Parses Markdown with cmark-gfm and replays the tree as a flat run of visitor calls in document
 * order. walk_markdown owns the parser, the tree and the iterator; at each iterator step feed
 * decides whether the node becomes a Start or End, a Text, or nothing. source_lines does no
 * parsing and only cuts the raw text into views. Those views and the text of an MdItem point into
 * memory owned elsewhere, so whoever keeps them must copy.
 */
#include "commands/office/create_markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace kw::office {

namespace {

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Extensions can be found by name only after registration, which is needed once per process. A
// name that is not found is passed over, and its syntax then stays ordinary text.
void attach(cmark_parser* parser, const char* name) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
}

// Only the direct parent counts: a paragraph in a quote inside a tight item still gets its events.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// Blocks of the table extension, known by their type names.
MdBlock table_block(cmark_node* node) {
  // The extension's node types get their values at run time, so they cannot be case labels in
  // feed.
  const char* type = cmark_node_get_type_string(node);
  if (std::strcmp(type, "table") == 0) return MdBlock::Table;
  if (std::strcmp(type, "table_header") == 0) return MdBlock::TableHead;
  if (std::strcmp(type, "table_row") == 0) return MdBlock::TableRow;
  if (std::strcmp(type, "table_cell") == 0) return MdBlock::TableCell;
  return MdBlock::None;
}

void feed(cmark_node* node, cmark_event_type ev, const std::function<void(const MdItem&)>& visit) {
  auto edge = [&](MdBlock block, int level = 0, bool ordered = false) {
    visit(MdItem{ev == CMARK_EVENT_ENTER ? MdEvent::Start : MdEvent::End, block, level, ordered, {}});
  };
  auto literal = [&] {
    const char* text = cmark_node_get_literal(node);
    if (text) visit(MdItem{MdEvent::Text, MdBlock::None, 0, false, text});
  };
  // The iterator enters and leaves containers but only enters leaves, so the text cases below run
  // once per node.
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      if (!in_tight_item(node)) edge(MdBlock::Paragraph);
      return;
    case CMARK_NODE_HEADING: return edge(MdBlock::Heading, cmark_node_get_heading_level(node));
    case CMARK_NODE_LIST: return edge(MdBlock::List, 0, cmark_node_get_list_type(node) == CMARK_ORDERED_LIST);
    case CMARK_NODE_ITEM: return edge(MdBlock::Item);
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE: return literal();
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK: return visit(MdItem{MdEvent::Text, MdBlock::None, 0, false, " "});
    default: break;
  }
  if (MdBlock b = table_block(node); b != MdBlock::None) edge(b);
}

}  // namespace

std::vector<std::string_view> source_lines(std::string_view markdown) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  // The bound is inclusive so that text after the last line feed counts as a line even when empty:
  // "a\n" gives "a" and "", and empty input gives one empty line.
  while (from <= markdown.size()) {
    size_t nl = markdown.find('\n', from);
    std::string_view line = markdown.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    from = nl == std::string_view::npos ? markdown.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

void walk_markdown(std::string_view markdown, MarkdownExtensions extensions,
                   const std::function<void(const MdItem&)>& visit) {
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (extensions.tables) attach(parser.get(), "table");
  if (extensions.strikethrough) attach(parser.get(), "strikethrough");
  if (extensions.tasklists) attach(parser.get(), "tasklist");
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
  if (!root) return;
  // Declared last, so it is destroyed first, before the tree it walks.
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(root.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    feed(cmark_iter_get_node(iter.get()), ev, visit);
  }
}

}  // namespace kw::office
