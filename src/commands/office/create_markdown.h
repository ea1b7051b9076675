// The Markdown event stream that the three office converters walk: the
// start and end of each block and text (inline code and code block text
// included; a soft or hard line break is the text of one space), in
// document order. Markup the converters have
// no rule for (emphasis, links, quotes, HTML, rules, task markers) produces
// no event, while the text inside it still does. Paragraphs of tight list
// items produce no events, so an item's text belongs to the item itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::office {

enum class MdEvent { Start, End, Text };
enum class MdBlock { None, Paragraph, Heading, List, Item, Table, TableHead, TableRow, TableCell };

struct MdItem {
  MdEvent event = MdEvent::Text;
  MdBlock block = MdBlock::None;
  int heading_level = 0;  // Heading: 1 to 6
  bool ordered = false;   // List: it carries a start number
  std::string_view text;  // Text
};

struct MarkdownExtensions {
  bool tables = false;
  bool strikethrough = false;
  bool tasklists = false;
};

// The source's lines, split at line feeds, a carriage return before the
// line feed removed; nothing else changed.
std::vector<std::string_view> source_lines(std::string_view markdown);

void walk_markdown(std::string_view markdown, MarkdownExtensions extensions,
                   const std::function<void(const MdItem&)>& visit);

}  // namespace kw::office
