// Preview lookup for the details pane: the media type of a file resource,
// which kind of preview applies and, for previewable kinds, where the stored
// file lies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "queries/tree.h"

namespace kw::query {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

struct ResourcePreview {
  std::string resource_id;
  std::string mime_type;
  std::string preview_kind;  // "pdf", "image", "audio", "video" or "none"
  std::optional<std::string> preview_path;

  static constexpr std::string_view record_name = "ResourcePreview";
  static auto fields() {
    using records::field;
    using P = ResourcePreview;
    return std::tuple{field("resourceId", &P::resource_id), field("mimeType", &P::mime_type),
                      field("previewKind", &P::preview_kind), field("previewPath", &P::preview_path).omit_none()};
  }
};

// None for a folder or for an id that names no resource of the workspace.
// Resolving the stored file may rename a lone misnamed file of its blob
// folder (the store's repair on look-up).
QueryResult<std::optional<ResourcePreview>> get_resource_preview(sqlite::Connection& db,
                                                                 const std::string& workspace_id,
                                                                 const std::string& resource_id,
                                                                 const std::filesystem::path& profile_dir);

}  // namespace kw::query
