// An Open Packaging Conventions package (the ZIP container of .docx, .xlsx
// and .pptx) held in memory while a command works on it.
//
// Invariants:
//  1. No entry is inflated past kMaxPartBytes, nor past the size its header
//     declares: a small archive cannot expand into unbounded memory.
//  2. Parts that were not replaced keep their compressed bytes: saving
//     copies them without inflating them again.
//  3. The file on disk changes only through save(), which writes a
//     temporary file beside it and renames it over the original, so a
//     failed or interrupted save leaves the original as it was.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::docwright {

inline constexpr std::uint64_t kMaxPartBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

inline constexpr std::string_view kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
inline constexpr std::string_view kRelStrictOfficeDocument =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // as written
  bool external = false;
};

class Package {
 public:
  // Reads and checks the package: a readable ZIP archive with a content
  // types part, a package relationships part and a main part they name.
  static Result<Package, std::string> open(const std::filesystem::path& path);
  // A package with no parts yet; every part is then added with put().
  static Package empty();

  Package(Package&& other) noexcept;
  Package& operator=(Package&&) = delete;
  Package(const Package&) = delete;
  ~Package();

  // Part names are ZIP entry names: no leading slash ("word/document.xml").
  bool has_part(std::string_view name) const;
  Result<std::string, std::string> read(std::string_view name) const;
  // Replaces or adds a part; it is written at save().
  void put(const std::string& name, std::string bytes);

  // The main part named by the package relationships, and its content type.
  const std::string& main_part() const { return main_part_; }
  std::string content_type(std::string_view name) const;
  // Adds an Override for a new part to [Content_Types].xml.
  void add_override(const std::string& name, std::string_view content_type);

  // Relationships of a part ("" for the package itself); empty when the
  // part has none.
  Result<std::vector<Relationship>, std::string> relationships(std::string_view source) const;
  // Adds a relationship and returns its new id.
  Result<std::string, std::string> add_relationship(std::string_view source, std::string_view type,
                                                    std::string_view target);
  // The part a relative target of `source` points at.
  static std::string resolve(std::string_view source, std::string_view target);
  // The relative target by which `from_part` points at `to_part`.
  static std::string relative_target(std::string_view from_part, std::string_view to_part);

  // Writes the package over `path` (see invariant 3). With `no_replace`
  // an existing file is an error and is left alone.
  Status save(const std::filesystem::path& path, bool no_replace = false);

 private:
  Package() = default;
  Result<std::string, std::string> build_archive();
  Status load_content_types();

  zip_t* zip_ = nullptr;
  zip_source_t* source_ = nullptr;  // our own reference: it holds the written archive
  std::map<std::string, std::string, std::less<>> replaced_;
  std::string main_part_;
  // [Content_Types].xml, decoded: extension defaults and part overrides.
  std::map<std::string, std::string, std::less<>> defaults_;
  std::map<std::string, std::string, std::less<>> overrides_;
};

std::string rels_part_for(std::string_view source);

}  // namespace kw::docwright
