// The marks in the names of the temporary files that the program and its
// office tool keep beside a file while they write it.
//
// Each mark holds ':', which no stored name can hold: every name the store
// gives a file passes store::sanitize_file_name, which replaces it. So a
// file that a person named, whatever they chose, is never taken for one of
// these, and the start-up upkeep that removes them never removes it.
#pragma once

#include <string_view>

namespace kw {

// "<name>:kw-tmp-<stamp>-<uuid>" (store/files.h, temp_sibling_path).
inline constexpr std::string_view kTempMarker = ":kw-tmp-";
// ".<name>:docwright-XXXXXX": the office tool's replacement of a document,
// written whole beside it and renamed over it.
inline constexpr std::string_view kToolTempMarker = ":docwright-";
inline constexpr size_t kToolTempRandomChars = 6;

}  // namespace kw
