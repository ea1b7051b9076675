// XML parts as pugixml documents: parsing that keeps every byte of text a
// part holds (white space included), compact writing, namespace prefixes
// looked up from the part's root, and children kept in schema order.
#pragma once

#include <pugixml.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::docwright::xml {

Status parse(pugi::xml_document& doc, std::string_view bytes, std::string_view part);
std::string serialize(const pugi::xml_document& doc);

// The prefix (with its colon, or empty for the default namespace) bound on
// the root element to the first of `uris` that is bound; `fallback` when
// none is.
std::string prefix_for(pugi::xml_node root, std::initializer_list<std::string_view> uris,
                       std::string_view fallback);

std::string_view local_name(pugi::xml_node node);
bool is(pugi::xml_node node, const std::string& qname);

// An ordered list of qualified child names, as a schema sequence fixes it.
using Order = std::vector<std::string>;
Order order_of(std::string_view prefix, std::initializer_list<const char*> locals);

// The child named `qname`, created at its place in `order` when missing.
pugi::xml_node ensure_child(pugi::xml_node parent, const std::string& qname, const Order& order);
// Removes every child named `qname`.
void remove_children(pugi::xml_node parent, const std::string& qname);

// Whether a text element needs xml:space="preserve" to keep the text as it
// is (white space at either end, or a run of it inside).
bool needs_space_preserved(std::string_view text);

// Sets or adds an attribute.
void set_attr(pugi::xml_node node, const char* name, std::string_view value);

// Sets an element's text to xml_storable_text(text) (common/unicode_text.h), the
// one road by which text reaches a part. With `preserve`, the
// element gets xml:space="preserve" when the text needs it.
void set_text(pugi::xml_node node, std::string_view text, bool preserve);

}  // namespace kw::docwright::xml
