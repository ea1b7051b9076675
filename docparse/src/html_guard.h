// A guard in front of the HTML tree builder, which does two things whose
// cost grows with the square of what one page can ask for:
//
// 1. Nesting. Its work grows with the square of the element nesting depth,
//    and its teardown recurses once per level, so a small page of a few ten
//    thousand unclosed tags takes minutes or exhausts memory. Tags that
//    would nest deeper than a fixed depth are left out before parsing (each
//    replaced by a space); their text stays in place.
// 2. Attributes. It compares each attribute of a tag with every earlier one
//    of that tag, so one tag of a hundred thousand distinct attributes takes
//    minutes. A tag keeps its first attributes up to a fixed count; the rest
//    of the tag is left out, its end ('>' or '/>') kept, and what follows
//    the tag is untouched.
//
// The guard follows the tree builder closely enough never to count less
// nesting than the builder will build: where the two could disagree it
// counts more (an end tag closes an element only when the builder surely
// closes it too, formatting elements the builder reopens stay counted,
// and inside SVG or MathML no name is raw text).
#pragma once

#include <cstddef>
#include <string>

namespace kw::docparse {

inline constexpr std::size_t kMaxHtmlNesting = 512;
// Far more than a page written by hand or by a tool gives one tag, and few
// enough that a megabyte of such tags costs the builder well under a second.
inline constexpr std::size_t kMaxHtmlAttributes = 128;

struct HtmlBounds {
  std::size_t max_depth = kMaxHtmlNesting;
  std::size_t max_attributes = kMaxHtmlAttributes;
};

// Returns true when the page was changed: tags or attributes left out.
bool guard_tree_builder_input(std::string& html, HtmlBounds bounds = {});

}  // namespace kw::docparse
