/*
 * Finds parts inside an Office Open XML package by reading relationship XML and turning targets
 * into archive entry names. The lookups by type, by id and by a list of ids share one scan,
 * find_relationship, and differ in the matcher they hand it. A target that is found goes through
 * resolve, which yields a path without a leading slash. package_part runs the type lookup on the
 * root relationships and checks the result against the archive.
 */
#include "ooxml_package.h"

#include <unordered_map>
#include <vector>

#include "xml_pull.h"

namespace kw::docparse {
namespace {

// Collapses "a/../b" and "./" so that targets such as "../docProps/x.xml"
// name the entry the archive holds.
std::string normalize_part_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so "../../a.xml" gives "a.xml" and no result
      // climbs above the package root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string resolve(std::string_view target, std::string_view base_dir) {
  if (!target.empty() && target.front() == '/') return normalize_part_path(target.substr(1));
  // The two are simply joined, so a non-empty base needs its trailing slash: "xl/" and
  // "../docProps/x.xml" make "xl/../docProps/x.xml", then "docProps/x.xml".
  return normalize_part_path(std::string(base_dir) + std::string(target));
}

template <class Match>
std::optional<std::string> find_relationship(std::string_view rels_xml, std::string_view base_dir, Match matches) {
  XmlPullReader reader(rels_xml);
  for (;;) {
    auto event = reader.next();
    // A reader error counts as not found, just like the end of the XML.
    if (!event || *event == XmlEvent::Eof) return std::nullopt;
    if ((*event != XmlEvent::Start && *event != XmlEvent::Empty) || reader.local_name() != "Relationship") continue;
    if (!matches(reader.attributes())) continue;
    auto target = xml_attribute(reader.attributes(), "Target");
    // A match without a Target does not end the scan; a later match can still supply one.
    if (target) return resolve(*target, base_dir);
  }
}

}  // namespace

std::optional<std::string> relationship_target(std::string_view rels_xml, std::string_view type_suffix,
                                               std::string_view base_dir) {
  return find_relationship(rels_xml, base_dir, [&](std::string_view attrs) {
    auto type = xml_attribute(attrs, "Type");
    return type && type->ends_with(type_suffix);
  });
}

std::optional<std::string> relationship_target_by_id(std::string_view rels_xml, std::string_view id,
                                                     std::string_view base_dir) {
  return find_relationship(rels_xml, base_dir, [&](std::string_view attrs) {
    auto value = xml_attribute(attrs, "Id");
    return value && *value == id;
  });
}

std::vector<std::string> relationship_targets_by_id(std::string_view rels_xml, const std::vector<std::string>& ids,
                                                    std::string_view base_dir) {
  std::unordered_map<std::string, std::string> targets;
  for (const auto& id : ids) {
    // Repeated ids share one key, so the count taken below is of distinct non-empty ids.
    if (!id.empty()) targets.emplace(id, std::string());
  }
  std::size_t left = targets.size();
  // The matcher stores the targets itself and returns false to keep the scan going; the scan's own
  // result is dropped. It returns true once nothing is left to find, which ends the pass early.
  find_relationship(rels_xml, base_dir, [&](std::string_view attrs) {
    auto id = xml_attribute(attrs, "Id");
    auto found = id ? targets.find(*id) : targets.end();
    if (found == targets.end() || !found->second.empty()) return false;
    if (auto target = xml_attribute(attrs, "Target"); target && !target->empty()) {
      found->second = resolve(*target, base_dir);
      --left;
    }
    return left == 0;
  });
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Output keeps the order and length of `ids`, so a repeated id gets its target at each position.
  for (const auto& id : ids) out.push_back(id.empty() ? std::string() : targets[id]);
  return out;
}

std::string package_part(const ZipArchive& archive, std::string_view type_suffix, std::string_view fallback) {
  auto rels = archive.read("_rels/.rels");
  if (rels) {
    auto target = relationship_target(*rels, type_suffix, "");
    // A target the archive lacks gives way to the fallback, which is returned without such a
    // check.
    if (target && archive.locate(*target)) return *target;
  }
  return std::string(fallback);
}

std::string rels_path_of(std::string_view part) {
  std::string_view dir = directory_of(part);
  return std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
}

std::string_view directory_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

}  // namespace kw::docparse
