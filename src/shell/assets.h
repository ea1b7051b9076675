// The web UI embedded in the executable.
//
// Invariants:
//  1. The table is fixed when the program is built: one entry per file of the
//     web build, keyed by its path from the UI's root ("/index.html",
//     "/assets/index.js"), each stored as one complete Brotli stream.
//  2. Look-up is by exact key; no normalisation, no fallback page.
//  3. Nothing here reads the disk: the page loads with no network and no
//     file of the UI beside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::shell {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const uint8_t> compressed;
};

class AssetTable {
 public:
  explicit AssetTable(std::vector<EmbeddedAsset> sorted) : entries_(std::move(sorted)) {}
  const EmbeddedAsset* find(std::string_view key) const;
  const std::vector<EmbeddedAsset>& entries() const { return entries_; }

 private:
  std::vector<EmbeddedAsset> entries_;  // sorted by key
};

// The table that the build embedded.
const AssetTable& embedded_assets();

// The file's bytes; an error text when the stored stream is not one whole
// Brotli stream.
Result<std::string, std::string> decode_asset(const EmbeddedAsset& asset);

// The content type that goes with the key's extension; scripts get a
// JavaScript type so that module scripts run.
std::string_view content_type_for(std::string_view key);

// The asset protocol: a local file the page may show by path. The request
// names an absolute path; it is served only when, links resolved, it is a
// regular file inside `scope_root` (the data root). Errors: "not found"
// (nothing readable there) or "outside the asset scope".
Result<std::filesystem::path, std::string> asset_file_in_scope(const std::filesystem::path& scope_root,
                                                               std::string_view requested);

}  // namespace kw::shell
