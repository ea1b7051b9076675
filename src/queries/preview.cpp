/*
 * Looks up one resource by id and workspace and describes how it can be previewed. The row is read
 * and checked first, then its resource kind is mapped to a preview kind, and only a previewable
 * kind has its stored path resolved and turned into text. A statement that cannot be prepared is
 * the one failure reported as an error: a failed bind, step or column read gives an empty result,
 * just as a missing row does.
 */
#include "queries/preview.h"

#include <system_error>

#include "queries/columns.h"
#include "store/files.h"

namespace kw::query {

namespace {

struct PreviewRow {
  std::string id;
  std::string kind;
  std::string resource_kind;
  std::string name;
  std::optional<std::string> mime_type;
};

std::optional<PreviewRow> read_preview_row(const sqlite::Statement& s) {
  PreviewRow row;
  // The numbers are positions in the SELECT of get_resource_preview, so the two must change
  // together.
  std::pair<int, std::string*> texts[] = {{0, &row.id}, {1, &row.kind}, {2, &row.resource_kind}, {3, &row.name}};
  for (auto [col, out] : texts) {
    auto t = columns::text(s, col);
    if (!t) return std::nullopt;
    *out = std::move(t).value();
  }
  auto mime = columns::opt_text(s, 4);
  auto manifest = columns::text(s, 5);
  if (!mime || !manifest) return std::nullopt;
  row.mime_type = std::move(mime).value();
  return row;
}

std::string preview_kind_of(const std::string& resource_kind) {
  for (std::string_view k : {"pdf", "image", "audio", "video"}) {
    if (resource_kind == k) return resource_kind;
  }
  return "none";
}

// The path as UTF-8 text, any invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    auto b = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the length: 0xE4 >> 4 is 0xE, so 3. A stray continuation byte, or 0xF8
    // and above, gives 0 and counts as invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= raw.size();
    for (int k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
      uint32_t c = b & (0x7F >> len);
      for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      // Rejects overlong forms and surrogates: C0 80 decodes to 0, below the 0x80 that two bytes
      // must reach.
      static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = c >= kMinForLength[len] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    }
    if (valid) {
      out.append(raw, i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a bad byte survives; C0 80 becomes
      // two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

QueryResult<std::optional<ResourcePreview>> get_resource_preview(sqlite::Connection& db,
                                                                 const std::string& workspace_id,
                                                                 const std::string& resource_id,
                                                                 const std::filesystem::path& profile_dir) {
  auto s = db.prepare_cached(
      "SELECT id, kind, resource_kind, name, mime_type, manifest_path FROM resources "
      "WHERE id = ?1 AND workspace_id = ?2");
  if (!s) return err(QueryError::sqlite(s.error()));
  if (!s->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return std::optional<ResourcePreview>();
  auto step = s->step();
  if (!step || !*step) return std::optional<ResourcePreview>();
  auto row = read_preview_row(*s);
  if (!row || row->kind != "file") return std::optional<ResourcePreview>();

  ResourcePreview preview;
  preview.resource_id = row->id;
  preview.mime_type = row->mime_type.value_or(std::string(kDefaultMimeType));
  preview.preview_kind = preview_kind_of(row->resource_kind);
  if (preview.preview_kind != "none") {
    auto path = store::resolve_blob_path(profile_dir, workspace_id, row->id, row->name);
    std::error_code ec;
    // With an error_code, a failed status does not throw. A missing file leaves preview_path unset
    // while preview_kind keeps its value.
    if (std::filesystem::exists(std::filesystem::status(path, ec))) preview.preview_path = path_text(path);
  }
  return std::optional<ResourcePreview>(std::move(preview));
}

}  // namespace kw::query
