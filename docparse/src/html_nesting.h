// A guard in front of the HTML tree builder. Its work grows with the
// square of the element nesting depth, and its teardown recurses once per
// level, so a small page of a few ten thousand unclosed tags takes minutes
// or exhausts memory. Tags that would nest deeper than a fixed depth are
// left out before parsing (each replaced by a space); their text stays in
// place.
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

// Returns true when tags were left out.
bool flatten_deep_nesting(std::string& html, std::size_t max_depth = kMaxHtmlNesting);

}  // namespace kw::docparse
