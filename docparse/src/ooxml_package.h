// Part lookup shared by the Office Open XML readers: the package's
// relationships name the main part and the core properties part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_archive.h"

namespace kw::docparse {

// Target of the first relationship in `rels_xml` whose type ends with
// `type_suffix`, resolved against `base_dir` ("" for the package root,
// "xl/" for a workbook's parts). A leading "/" makes a target absolute.
std::optional<std::string> relationship_target(std::string_view rels_xml, std::string_view type_suffix,
                                               std::string_view base_dir);

// Target of the relationship with the given id, resolved as above.
std::optional<std::string> relationship_target_by_id(std::string_view rels_xml, std::string_view id,
                                                     std::string_view base_dir);

// For each id in `ids`, the target of the first relationship with that id,
// resolved as above, or "" when there is none; all found in one pass over
// `rels_xml`, however many ids there are.
std::vector<std::string> relationship_targets_by_id(std::string_view rels_xml, const std::vector<std::string>& ids,
                                                    std::string_view base_dir);

// The package part named by the root relationship of the given type, else
// `fallback`.
std::string package_part(const ZipArchive& archive, std::string_view type_suffix, std::string_view fallback);

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string rels_path_of(std::string_view part);

// "xl/workbook.xml" -> "xl/"
std::string_view directory_of(std::string_view part);

}  // namespace kw::docparse
