/*
 * Carries out the commands on resource metadata: reading one resource, finding similar ones,
 * recalling and forgetting workspace memory, and exporting it to a file. Those that use the index
 * take its lock first and hold it until they return, so their queries run under one lock. Database
 * failures in the main queries become error text, while the row helpers report a failed read as an
 * absent row. The export writes into a folder of the profile, and a separate check, which needs no
 * lock, tells whether a given export name is already taken there.
 */
#include "commands/metadata.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "common/text.h"
#include "common/time.h"
#include "metadata/memory.h"
#include "metadata/sqlite.h"
#include "queries/columns.h"
#include "store/files.h"

namespace kw::metadata {

namespace {

namespace fs = std::filesystem;
namespace columns = query::columns;

constexpr uint64_t kSimilarDefaultLimit = 50;
constexpr uint64_t kSimilarMaxLimit = 500;

std::string lock_text(const std::string& cause) { return "db lock poisoned: " + cause; }

// Fills the view by column position, so the SELECT list and the pointer arrays below must change
// together: columns 0 to 3 are required, 4 to 10 optional and 11 is the update time. A failed
// statement or an unreadable column gives nothing, just like a missing row.
std::optional<ResourceMetadataView> read_view_row(sqlite::Connection& db, const std::string& workspace_id,
                                                  const std::string& resource_id) {
  auto stmt = db.prepare_cached(
      "SELECT id, name, rel_path, kind, doc_type, classification, doc_date, doc_language, metadata_json, description, "
      "ai_state, updated_at FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  ResourceMetadataView v;
  std::string* required[] = {&v.resource_id, &v.name, &v.rel_path, &v.kind};
  for (int i = 0; i < 4; ++i) {
    auto t = columns::text(*stmt, i);
    if (!t) return std::nullopt;
    *required[i] = std::move(t).value();
  }
  // Entry i belongs to column 4 + i, so ai_state, the seventh, is read from column 10.
  std::optional<std::string>* optional[] = {&v.doc_type, &v.classification, &v.doc_date,   &v.doc_language,
                                            &v.metadata_json, &v.description, &v.ai_state};
  for (int i = 0; i < 7; ++i) {
    auto t = columns::opt_text(*stmt, 4 + i);
    if (!t) return std::nullopt;
    *optional[i] = std::move(t).value();
  }
  auto updated = columns::text(*stmt, 11);
  if (!updated) return std::nullopt;
  v.updated_at = std::move(updated).value();
  return v;
}

// Gives two empty strings when the row is missing or unreadable, so a similar hit is still listed,
// only without name and path.
std::pair<std::string, std::string> name_and_path(sqlite::Connection& db, const std::string& resource_id) {
  auto stmt = db.prepare("SELECT name, rel_path FROM resources WHERE id = ?1");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id)})) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  auto name = columns::text(*stmt, 0);
  auto rel = columns::text(*stmt, 1);
  if (!name || !rel) return {};
  return {std::move(name).value(), std::move(rel).value()};
}

// For workspace "w1" this is "metadata_export_w1_", the time stamp and ".json". The id goes in
// unchanged, which is why the caller checks default names as well.
std::string default_export_name(const std::string& workspace_id) {
  return fmt::format("metadata_export_{}_{}.json", workspace_id, compact_stamp(std::chrono::system_clock::now()));
}

}  // namespace

bool is_plain_export_name(std::string_view name) {
  // The empty name passes: it names the folder itself, which the write then refuses.
  if (name == "." || name == "..") return false;
  // The length 3 is needed to include the NUL: built from the literal alone, the view would end
  // before it and hold only the two slashes.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A letter and a colon at the start would name a drive on Windows, even without a slash: "C:x"
  // is refused, while "ab:x" passes this test.
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

Result<std::optional<ResourceMetadataView>, std::string> get_resource_metadata(
    AppState& state, const std::string& workspace_id, const std::string& resource_id,
    const std::optional<std::vector<std::string>>& include_metadata_kinds) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  auto view = read_view_row(***db, workspace_id, resource_id);
  // An absent resource is a success with an empty value, not an error; a failure to read its
  // metadata rows below is an error.
  if (!view) return std::optional<ResourceMetadataView>();
  auto rows = resource_metadata_rows(***db, resource_id);
  if (!rows) return err(rows.error().message);
  view->metadata = std::move(rows).value();
  // A missing list and an empty list both mean no filter, so all records stay. Otherwise only
  // records whose kind is in the list are kept.
  if (include_metadata_kinds && !include_metadata_kinds->empty()) {
    const auto& wanted = *include_metadata_kinds;
    std::erase_if(view->metadata, [&](const MetadataRecord& r) {
      return std::find(wanted.begin(), wanted.end(), r.metadata_kind) == wanted.end();
    });
  }
  return view;
}

Result<FindSimilarResult, std::string> find_similar_resources(AppState& state, const FindSimilarRequest& request) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  // No limit gives 50, 0 becomes 1 and 9000 becomes 500. The upper bound also keeps the later cast
  // to a signed number in range.
  uint64_t limit = std::clamp<uint64_t>(request.limit.value_or(kSimilarDefaultLimit), 1, kSimilarMaxLimit);
  auto records = query_metadata_with_log(MetadataStore{***db}, request.workspace_id, request.doc_type, request.parties,
                                         request.amount_min, request.amount_max, static_cast<int64_t>(limit));
  if (!records) return err(records.error().display());
  FindSimilarResult result;
  for (auto& r : *records) {
    // The lookup needs the resource id, so it must come before the next statement moves the id out
    // of the record.
    auto [name, rel_path] = name_and_path(***db, r.resource_id);
    result.hits.push_back(SimilarResourceHit{std::move(r.resource_id), std::move(name), std::move(rel_path),
                                             std::move(r.metadata_kind), r.importance, std::move(r.domain),
                                             std::move(r.content_json)});
  }
  // Counts the hits returned, after the limit has been applied, and not all resources that match.
  result.total = result.hits.size();
  return result;
}

Result<std::vector<MetaOperation>, std::string> memory_recall(AppState& state, const MemoryRecallRequest& request) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  std::optional<MetaOperationKind> kind;
  // A missing kind, an empty one and "all" ask for every kind. Any other word must be a known
  // kind, so a typing error gives an error and not an unfiltered list.
  if (request.operation_kind && !request.operation_kind->empty() && *request.operation_kind != "all") {
    kind = parse_meta_operation_kind(*request.operation_kind);
    if (!kind) return err("unknown operation_kind: " + *request.operation_kind);
  }
  auto ops = list_meta_operations(***db, request.workspace_id, kind, request.since, request.limit);
  if (!ops) return err(ops.error().message);
  return std::move(ops).value();
}

Result<MemoryForgetResult, std::string> memory_forget(AppState& state, const MemoryForgetRequest& request) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  bool full = request.confirm_full_workspace.value_or(false);
  // Exactly one of the two scopes must be given: a resource id or the confirmation for the whole
  // workspace. Both together are refused here and neither is refused below, so a request that
  // merely lacks an id cannot clear a workspace.
  if (full && request.resource_id) {
    return err(std::string("memory_forget: confirm_full_workspace=true 时不能同时传 resource_id(避免误删)"));
  }
  if (!full && !request.resource_id) {
    return err(std::string("memory_forget: 至少传 resource_id 或 confirm_full_workspace=true 之一"));
  }
  auto deleted =
      delete_resource_metadata(***db, request.workspace_id, request.resource_id, request.metadata_kind, full);
  if (!deleted) return err(deleted.error().message);
  return MemoryForgetResult{static_cast<uint64_t>(*deleted)};
}

Result<MemoryExportResult, std::string> memory_export(shell::AppHandle& app, AppState& state,
                                                      const MemoryExportRequest& request) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  // The text is built in full before the disk is touched, so a failed query leaves no folder or
  // file behind.
  auto doc = build_memory_export(***db, request.workspace_id, request.include_domains, request.include_kinds);
  if (!doc) return err(doc.error().message);
  auto profile = commands::require_profile_dir(app);
  if (!profile) return err(std::move(profile).error());
  std::string name = request.output_filename.value_or(default_export_name(request.workspace_id));
  // A name from the caller (or a workspace id inside the default name) must
  // not reach outside the export folder.
  if (!is_plain_export_name(name)) {
    return err("memory_export: output file name must be a plain file name: " + text::debug_quote(name));
  }
  // Reached only with a checked name, so the target below is a direct child of this folder, or the
  // folder itself when the name is empty.
  fs::path dir = *profile / kMemoryExportsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create memory_exports dir: " + ec.message());
  fs::path target = dir / name;
  // The empty name is the folder itself, which no file write may replace.
  if (name.empty()) return err("write memory export: " + std::make_error_code(std::errc::is_a_directory).message());
  // The returned value is an error code, so it tests true when the write failed.
  if (auto w = store::replace_file(target, doc->text); w) return err("write memory export: " + w.message());
  // The first path is relative to the profile and always uses "/"; the second is the full path in
  // the platform's own form. The last value is the size in bytes.
  return MemoryExportResult{std::string(kMemoryExportsDir) + "/" + name, target.string(), doc->count,
                            doc->text.size()};
}

Result<bool, std::string> memory_export_exists(shell::AppHandle& app, const std::string& output_filename) {
  // The empty name passes is_plain_export_name, so it is refused separately; otherwise the
  // question would be about the folder itself.
  if (output_filename.empty() || !is_plain_export_name(output_filename)) {
    return err("memory_export: output file name must be a plain file name: " + text::debug_quote(output_filename));
  }
  auto profile = commands::require_profile_dir(app);
  if (!profile) return err(std::move(profile).error());
  std::error_code ec;
  // Does not follow links, so a link whose target is gone still counts as a taken name. If the
  // status cannot be read, the answer is false and not an error.
  auto status = fs::symlink_status(*profile / kMemoryExportsDir / output_filename, ec);
  return fs::exists(status);
}

void register_metadata_commands(shell::Dispatcher& d) {
  using shell::arg;
  using shell::Mode;
  // Makes a new state descriptor for each registration. In each one the descriptors must follow
  // the order of the function's parameters.
  auto state = [] { return shell::state<AppState>("state"); };
  d.add(shell::command("get_resource_metadata", Mode::Sync, &get_resource_metadata, state(),
                       arg<std::string>("workspaceId"), arg<std::string>("resourceId"),
                       arg<std::optional<std::vector<std::string>>>("includeMetadataKinds")));
  d.add(shell::command("find_similar_resources", Mode::Sync, &find_similar_resources, state(),
                       arg<FindSimilarRequest>("request")));
  d.add(shell::command("memory_recall", Mode::Sync, &memory_recall, state(), arg<MemoryRecallRequest>("request")));
  d.add(shell::command("memory_forget", Mode::Sync, &memory_forget, state(), arg<MemoryForgetRequest>("request")));
  d.add(shell::command("memory_export", Mode::Sync, &memory_export, shell::app(), state(),
                       arg<MemoryExportRequest>("request")));
  d.add(shell::command("memory_export_exists", Mode::Sync, &memory_export_exists, shell::app(),
                       arg<std::string>("outputFilename")));
}

}  // namespace kw::metadata
