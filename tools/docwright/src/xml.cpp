/*
 * Turns the bytes of one XML part into a pugixml tree, edits that tree and turns it back into
 * UTF-8 bytes. A caller parses first, asks prefix_for how the root spells a namespace, builds
 * qualified names and an Order with that prefix, and hands both to ensure_child. Names are
 * compared as plain strings, so a name and its Order must carry the same prefix to match.
 */
#include "xml.h"

#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "common/unicode_text.h"

namespace kw::docwright::xml {

namespace {

// By default pugixml drops text nodes made only of white space, and also the declaration, comments
// and processing instructions; with these flags they stay in the tree and so reach the output of
// serialize.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                                 pugi::parse_declaration | pugi::parse_comments | pugi::parse_pi;

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

Status parse(pugi::xml_document& doc, std::string_view bytes, std::string_view part) {
  pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto);
  if (!result) {
    return err(fmt::format("part {} is not well-formed XML: {} at byte {}", part, result.description(),
                           result.offset));
  }
  if (!doc.document_element()) return err(fmt::format("part {} has no root element", part));
  return {};
}

std::string serialize(const pugi::xml_document& doc) {
  StringWriter writer;
  // format_no_declaration only stops pugixml from adding a declaration of its own; one that parse
  // kept in the tree is still written.
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(writer.out);
}

std::string prefix_for(pugi::xml_node root, std::initializer_list<std::string_view> uris, std::string_view fallback) {
  // The order of uris decides, not the order of the attributes. A root with xmlns:w bound to a
  // listed URI gives "w:".
  for (std::string_view uri : uris) {
    for (pugi::xml_attribute a : root.attributes()) {
      std::string_view name = a.name();
      if (uri != a.value()) continue;
      if (name == "xmlns") return "";
      if (name.starts_with("xmlns:")) return std::string(name.substr(6)) + ":";
    }
  }
  return std::string(fallback);
}

std::string_view local_name(pugi::xml_node node) {
  const char* name = node.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

bool is(pugi::xml_node node, const std::string& qname) {
  return node.type() == pugi::node_element && qname == node.name();
}

Order order_of(std::string_view prefix, std::initializer_list<const char*> locals) {
  Order order;
  for (const char* l : locals) order.push_back(std::string(prefix) + l);
  return order;
}

namespace {

// Children the order does not name (extensions, other namespaces) rank
// last: they follow every element of the schema's sequence.
int rank_of(const Order& order, const char* name) {
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == name) return static_cast<int>(i);
  }
  return std::numeric_limits<int>::max();
}

}  // namespace

pugi::xml_node ensure_child(pugi::xml_node parent, const std::string& qname, const Order& order) {
  if (pugi::xml_node existing = parent.child(qname.c_str())) return existing;
  int rank = rank_of(order, qname.c_str());
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    int r = rank_of(order, c.name());
    // With the order a, b, c and the children a and c, b has rank 1 and goes before c with rank 2.
    // A qname missing from the order has the highest rank, so nothing exceeds it and it is
    // appended.
    if (r > rank) return parent.insert_child_before(qname.c_str(), c);
  }
  return parent.append_child(qname.c_str());
}

void remove_children(pugi::xml_node parent, const std::string& qname) {
  while (pugi::xml_node c = parent.child(qname.c_str())) parent.remove_child(c);
}

bool needs_space_preserved(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (text.empty()) return false;
  if (space(text.front()) || space(text.back())) return true;
  for (size_t i = 1; i < text.size(); ++i) {
    if (space(text[i]) && space(text[i - 1])) return true;
  }
  return text.find_first_of("\t\n\r") != std::string_view::npos;
}

void set_attr(pugi::xml_node node, const char* name, std::string_view value) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) a = node.append_attribute(name);
  a.set_value(std::string(value).c_str());
}

void set_text(pugi::xml_node node, std::string_view text, bool preserve) {
  std::string stored = xml_storable_text(text);
  // The stored form is tested, since it can differ from the text passed in. An xml:space attribute
  // already there stays, even when the new text no longer needs it.
  if (preserve && needs_space_preserved(stored) && !node.attribute("xml:space")) {
    node.append_attribute("xml:space") = "preserve";
  }
  node.text().set(stored.c_str());
}

}  // namespace kw::docwright::xml
