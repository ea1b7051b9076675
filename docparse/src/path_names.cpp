/*
 * Splits the last component of a path into stem and extension, and hands out owned copies of
 * either. The public functions all go through split_name, which gets its name from
 * final_component; a path that names nothing gives no value at every step. In between, the pieces
 * are views into the path's own storage, so they must be copied before the path goes away.
 */
#include "path_names.h"

#include <string_view>

#include "utf8.h"

namespace kw::docparse {
namespace {

// The final component as the operating system's path rules see it:
// trailing separators and "." components do not name anything.
std::optional<std::string_view> final_component(std::string_view path) {
  // Stripping one ending can expose another, hence the loop: "a/b/./" becomes "a/b/.", then "a/b",
  // and the name is "b".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

struct NameSplit {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

std::optional<NameSplit> split_name(const std::filesystem::path& path) {
  auto name = final_component(path.native());
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameSplit{*name, std::nullopt};
  // "a.tar.gz" splits into "a.tar" and "gz".
  return NameSplit{name->substr(0, dot), name->substr(dot + 1)};
}

}  // namespace

std::optional<std::string> raw_extension(const std::filesystem::path& path) {
  auto split = split_name(path);
  if (!split || !split->extension) return std::nullopt;
  return std::string(*split->extension);
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  for (char& c : *ext) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::optional<std::string> file_stem_utf8(const std::filesystem::path& path) {
  auto split = split_name(path);
  // Only the stem is checked, so an extension with invalid bytes does not lose it.
  if (!split || !is_valid_utf8(split->stem)) return std::nullopt;
  return std::string(split->stem);
}

}  // namespace kw::docparse
