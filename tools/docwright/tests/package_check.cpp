/*
 * Checks a ZIP-based document package and exposes its entries for comparison. The checker first
 * loads the parts into a map keyed by entry name, then reads the content types, then walks the
 * map, so the later lookups need no further archive access. An unopenable archive or an unusable
 * content-type list ends the check with a single message, while other problems accumulate in one
 * list. The two entry readers open the archive afresh on each call and return empty results when
 * it cannot be opened.
 */
#include "package_check.h"

#include <zip.h>

#include <memory>
#include <set>

#include <pugixml.hpp>

#include "package.h"
#include "strict_xml.h"

namespace kw::docwright::testing {

namespace {

using ZipPtr = std::unique_ptr<zip_t, void (*)(zip_t*)>;

ZipPtr open_zip(const std::filesystem::path& path) {
  int code = 0;
  // zip_discard closes the archive without writing anything back; unique_ptr skips it when
  // zip_open returned null.
  return ZipPtr(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_discard);
}

std::string read_entry(zip_t* zip, zip_uint64_t index, zip_flags_t flags) {
  zip_stat_t st;
  zip_stat_index(zip, index, 0, &st);
  zip_file_t* f = zip_fopen_index(zip, index, flags);
  if (!f) return {};
  // With ZIP_FL_COMPRESSED the read yields the stored bytes, so the buffer must take the
  // compressed size, not the inflated one.
  std::string out(static_cast<size_t>(flags & ZIP_FL_COMPRESSED ? st.comp_size : st.size), '\0');
  zip_int64_t got = zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  // A failed read returns -1 and becomes an empty string; a short read is cut to the bytes
  // received.
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> check_package(const std::filesystem::path& path) {
  std::vector<std::string> problems;
  ZipPtr zip = open_zip(path);
  if (!zip) return {"not a ZIP archive"};
  std::map<std::string, std::string> parts;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
    parts[name] = read_entry(zip.get(), static_cast<zip_uint64_t>(i), 0);
  }
  // Content-type lookups ignore case through this set, whereas relationship sources and targets
  // are matched exactly against the map keys.
  std::set<std::string> lower_parts;
  for (const auto& [name, _] : parts) lower_parts.insert(lower(name));
  if (!parts.count("[Content_Types].xml")) return {"no [Content_Types].xml"};

  std::set<std::string> defaults, overrides;
  pugi::xml_document types;
  if (!types.load_string(parts["[Content_Types].xml"].c_str())) return {"[Content_Types].xml is not well-formed"};
  for (pugi::xml_node n : types.document_element().children()) {
    if (std::string(n.name()) == "Default") defaults.insert(lower(n.attribute("Extension").value()));
    if (std::string(n.name()) == "Override") {
      // Part names start with a slash but ZIP entry names do not: "/a/b.xml" becomes "a/b.xml".
      std::string part = std::string(n.attribute("PartName").value()).substr(1);
      overrides.insert(lower(part));
      if (!lower_parts.count(lower(part))) problems.push_back("override names a missing part: " + part);
    }
  }
  for (const auto& [name, bytes] : parts) {
    if (name == "[Content_Types].xml" || name.ends_with('/')) continue;
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
    // Either an override for the part or a default for its extension is enough.
    if (!overrides.count(lower(name)) && !defaults.count(ext)) problems.push_back("no content type: " + name);
    if (ext == "xml" || ext == "rels") {
      if (std::string e = strict_xml_error(bytes); !e.empty()) problems.push_back("not well-formed: " + name + ": " + e);
    }
    if (ext != "rels") continue;
    // "a/_rels/b.xml.rels" belongs to "a/b.xml".
    std::string folder = name.substr(0, name.rfind("_rels/"));
    // For "a/_rels/b.xml.rels" (18 characters, last slash at 7) the length is 18 - 7 - 6 = 5,
    // giving "b.xml"; the 6 covers the slash and ".rels".
    std::string source = folder + name.substr(name.rfind('/') + 1, name.size() - name.rfind('/') - 6);
    if (name != "_rels/.rels" && !parts.count(source)) problems.push_back("relationships of a missing part: " + name);
    pugi::xml_document rels;
    rels.load_buffer(bytes.data(), bytes.size());
    for (pugi::xml_node r : rels.document_element().children("Relationship")) {
      // External targets lie outside the package, so there is no part to look up.
      if (std::string(r.attribute("TargetMode").value()) == "External") continue;
      std::string target = Package::resolve(name == "_rels/.rels" ? "" : source, r.attribute("Target").value());
      if (!parts.count(target)) problems.push_back(name + " points at a missing part: " + target);
    }
  }
  return problems;
}

std::map<std::string, RawEntry> raw_entries(const std::filesystem::path& path) {
  std::map<std::string, RawEntry> out;
  ZipPtr zip = open_zip(path);
  if (!zip) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st);
    out[st.name] = RawEntry{st.comp_method, st.crc, read_entry(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED)};
  }
  return out;
}

std::string entry_text(const std::filesystem::path& path, const std::string& name) {
  ZipPtr zip = open_zip(path);
  if (!zip) return {};
  zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), 0);
  // A missing entry gives the same empty string as an entry with no content.
  return index < 0 ? std::string() : read_entry(zip.get(), static_cast<zip_uint64_t>(index), 0);
}

}  // namespace kw::docwright::testing
