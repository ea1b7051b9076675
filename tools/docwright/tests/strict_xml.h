// Office packages read back by a strict XML 1.0 parser of their own
// (expat), not by the tool's reader: a character no document may hold
// fails the part, even when written as a reference.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kw::docwright::testing {

// What expat finds wrong in one XML text ("" when it is well-formed).
std::string strict_xml_error(const std::string& bytes);

// "<part>: <error>" for each XML part (.xml, .rels) of the package that is
// not well-formed; "not a ZIP archive" when it cannot be opened.
std::vector<std::string> strict_xml_problems(const std::filesystem::path& package);

}  // namespace kw::docwright::testing
