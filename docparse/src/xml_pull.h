// A small XML pull reader over a whole text, for parts read as streams of
// tags (slides, worksheets, shared strings). It yields raw text and
// qualified names (prefix included, no namespace resolution) without
// copying, checks that end tags match their start tags, and reports any
// malformed markup as an error text with its byte offset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "common/result.h"

namespace kw::docparse {

// Elements open at once; deeper markup is refused, so that a small part of
// unclosed tags cannot grow the reader without bound.
inline constexpr std::size_t kMaxXmlNesting = 1024;
// Bytes of one tag, comment, CDATA section, instruction or document type;
// a longer one is refused, so that a streamed part never needs a larger
// window. Text between tags comes in pieces and has no such bound.
inline constexpr std::size_t kMaxXmlMarkupBytes = 16u << 20;

enum class XmlEvent { Start, End, Empty, Text, CData, Comment, Declaration, Instruction, DocType, Eof };

// Views returned by name(), attributes() and text() stay valid until the
// next call of next().
class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view xml) : xml_(xml) {}
  // Streams from the source, holding only a window of it in memory.
  explicit XmlPullReader(ByteSource& source) : source_(&source) {}

  kw::Result<XmlEvent, std::string> next();

  // Of the last Start, End or Empty event.
  std::string_view name() const { return name_; }
  // The name without its prefix.
  std::string_view local_name() const { return local_name_; }
  // Raw attribute text of the last Start or Empty event.
  std::string_view attributes() const { return attributes_; }
  // Raw text of the last Text event, content of the last CData event.
  std::string_view text() const { return text_; }

  // Bytes of the input read so far.
  std::uint64_t offset() const { return consumed_ + pos_; }
  // The input from `from` to offset(), when the reader still holds it.
  std::optional<std::string_view> read_since(std::uint64_t from) const;
  // Skips the copies of `unit` that follow, one after another, and answers
  // how many. The unit must be markup whose elements all close within it:
  // each copy then reads as the one before did, event for event, so a
  // reader can count them instead of reading each.
  std::size_t skip_copies(std::string_view unit);

 private:
  // What one scan found: an event, a need for more input, or a failure
  // whose text is in failure_. Millions of tags pass through it, so it is
  // two bytes, not a result holding a string.
  struct Step {
    enum class Kind : std::uint8_t { Event, More, Failed } kind;
    XmlEvent event;
  };
  static Step event(XmlEvent event) { return {Step::Kind::Event, event}; }
  static Step more() { return {Step::Kind::More, XmlEvent::Eof}; }
  Step fail(std::string text) {
    failure_ = std::move(text);
    return {Step::Kind::Failed, XmlEvent::Eof};
  }

  Step scan();
  Step markup();
  Step special(std::string_view open, std::string_view close, XmlEvent kind);
  Step doctype();
  Step end_tag();
  Step start_tag();
  Step unterminated(std::string_view what);
  bool more_input() const { return source_ && !exhausted_; }
  bool fill();
  std::string error(std::string_view what) const;

  ByteSource* source_ = nullptr;
  std::string buffer_;
  ReadSteps steps_;
  bool exhausted_ = false;
  std::string source_error_;
  std::string failure_;
  std::size_t consumed_ = 0;  // bytes dropped from the front of buffer_

  std::string_view xml_;
  std::size_t pos_ = 0;
  // The open elements' names one after another, and where each ends: a
  // part of millions of elements makes no string per element.
  std::string open_names_;
  std::vector<std::size_t> open_ends_;
  std::string_view innermost_open() const;
  void close_innermost();
  std::string_view name_, local_name_, attributes_, text_;
};

// Replaces the five predefined entities and character references; any
// other reference is an error.
kw::Result<std::string, std::string> xml_unescape(std::string_view raw);

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name without its prefix.
inline std::string_view strip_prefix(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Calls visit(qualified name, raw value) for each attribute of a raw
// attribute text, in order, until it returns true.
template <class Visit>
void for_each_xml_attribute(std::string_view attrs, Visit visit) {
  std::size_t pos = 0;
  while (pos < attrs.size()) {
    while (pos < attrs.size() && is_xml_space(attrs[pos])) ++pos;
    std::size_t eq = attrs.find('=', pos);
    if (eq == std::string_view::npos) return;
    std::string_view name = attrs.substr(pos, eq - pos);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    std::size_t open = eq + 1;
    while (open < attrs.size() && is_xml_space(attrs[open])) ++open;
    if (open >= attrs.size() || (attrs[open] != '"' && attrs[open] != '\'')) return;
    std::size_t close = attrs.find(attrs[open], open + 1);
    if (close == std::string_view::npos) return;
    if (visit(name, attrs.substr(open + 1, close - open - 1))) return;
    pos = close + 1;
  }
}

// A raw attribute value unescaped; a malformed reference is kept as written.
std::string xml_attribute_value(std::string_view raw);

// The attribute `qname` of a raw attribute text, unescaped; a malformed
// reference in its value is kept as written.
std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view qname);

// Local-name form of xml_attribute: ignores the attribute's prefix.
std::optional<std::string> xml_attribute_local(std::string_view attributes, std::string_view local);

// The '>' that ends a tag opened at `pos`, skipping quoted attribute values;
// npos when the text ends first.
std::size_t tag_end(std::string_view markup, std::size_t pos);

}  // namespace kw::docparse
