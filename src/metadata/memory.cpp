/*
 * Runs the SQL behind the memory commands and turns the rows into records, a delete count or one
 * JSON document. The reads prepare a statement, bind its parameters and pass a row reader to
 * `collect_rows`; a failure at any step is returned in place of a partial answer. Readers take
 * columns by position, so a SELECT list and its reader must change together. Optional filters add
 * their SQL text and their parameter in the same step, which keeps parameter numbers and pushed
 * values in line.
 */
#include "metadata/memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/time.h"
#include "json/writer.h"
#include "metadata/sqlite.h"
#include "queries/columns.h"
#include "records/kinds.h"

namespace kw::metadata {

namespace {

namespace columns = query::columns;

// Positions 0 to 5 are those of the SELECT in list_meta_operations. Only the resource id and the
// payload summary are read as optional.
sqlite::Res<MetaOperation> read_operation(const sqlite::Statement& s) {
  auto id = columns::integer(s, 0);
  if (!id) return err(id.error());
  auto ws = columns::text(s, 1);
  if (!ws) return err(ws.error());
  auto resource = columns::opt_text(s, 2);
  if (!resource) return err(resource.error());
  auto kind = columns::text(s, 3);
  if (!kind) return err(kind.error());
  auto payload = columns::opt_text(s, 4);
  if (!payload) return err(payload.error());
  auto created = columns::text(s, 5);
  if (!created) return err(created.error());
  return MetaOperation{*id, std::move(ws).value(), std::move(resource).value(), std::move(kind).value(),
                       std::move(payload).value(), std::move(created).value()};
}

// The order is a contract with read_metadata_row, which reads these as columns 0 to 7. The texts
// assume the table alias `rm`, so each statement using them must declare it.
constexpr std::string_view kMetadataColumns =
    "rm.resource_id, rm.metadata_kind, rm.importance, rm.domain, rm.content_json, rm.model_id, rm.created_at, "
    "rm.updated_at";

// A filter's values as one JSON list; empty when there is no filter.
std::string json_list(const std::optional<std::vector<std::string>>& values) {
  // An absent list and an empty one both mean "no filter", so an empty list widens the export to
  // everything rather than matching nothing.
  return values && !values->empty() ? records::to_json_text(*values) : std::string();
}

// " AND <column> IN (...)" for a filter's JSON list (which the parameter
// refers to, so it must outlive the statement's binding), bound as the one
// parameter numbered `next`. SQLite reads it once into a temporary index,
// so the filter's cost grows with the list; a list of numbered parameters
// ("?2, ?3, ...") costs the statement's preparation a search of every
// earlier number per parameter, a time that grows with its square.
std::string in_list(std::string_view column, const std::string& list, int& next, std::vector<sqlite::Param>& params) {
  // No number is used up here: when only kinds are given, they take ?2, the number domains would
  // otherwise have.
  if (list.empty()) return {};
  // The push and the increment of `next` belong together. With "rm.domain" and `next` at 2, the
  // value becomes the second parameter, the text ends in json_each(?2), and `next` leaves as 3 for
  // the following filter.
  params.push_back(sqlite::param(list));
  return fmt::format(" AND {} IN (SELECT value FROM json_each(?{}))", column, next++);
}

// Builds one entry of the export's "items". Keys are set in alphabetical order, as in the
// enclosing document. The stored content goes in as a string and is not parsed, and an importance
// that is infinite or not a number is replaced by an empty value, since JSON has no way to write
// it.
json::Value export_item(const MetadataRecord& r, std::string id, std::string workspace, std::string name,
                        std::string rel_path) {
  json::Object resource;
  resource.set("id", json::Value(std::move(id)));
  resource.set("name", json::Value(std::move(name)));
  resource.set("relPath", json::Value(std::move(rel_path)));
  resource.set("workspaceId", json::Value(std::move(workspace)));
  json::Object item;
  item.set("contentJson", json::Value(r.content_json));
  item.set("createdAt", json::Value(r.created_at));
  item.set("domain", json::Value(r.domain));
  // The 32-bit value widened exactly: a stored 0.7 reads 0.699999988079071.
  item.set("importance", std::isfinite(r.importance) ? json::Value(static_cast<double>(r.importance)) : json::Value());
  item.set("metadataKind", json::Value(r.metadata_kind));
  item.set("modelId", r.model_id ? json::Value(*r.model_id) : json::Value());
  item.set("resource", json::Value(std::move(resource)));
  item.set("resourceId", json::Value(r.resource_id));
  item.set("updatedAt", json::Value(r.updated_at));
  return json::Value(std::move(item));
}

}  // namespace

sqlite::Res<std::vector<MetaOperation>> list_meta_operations(sqlite::Connection& db, std::string_view workspace_id,
                                                             std::optional<MetaOperationKind> kind,
                                                             const std::optional<std::string>& since,
                                                             std::optional<int64_t> limit) {
  // An absent limit gives 20, 0 or -5 gives 1, and 500 gives 100. The lower end matters because
  // SQLite takes a negative LIMIT as no limit at all.
  int64_t n = std::clamp<int64_t>(limit.value_or(kRecallDefaultLimit), 1, kRecallMaxLimit);
  // A given `since` is passed on as it stands, without being parsed, and is compared with
  // created_at inside SQLite. The default is cut to whole seconds and then moved back by 86,400 of
  // them.
  std::string lower_bound = since ? *since
                                  : rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                                            kRecallDefaultWindow);
  std::vector<sqlite::Param> params{sqlite::param(workspace_id), sqlite::param(lower_bound)};
  std::string sql =
      "SELECT id, workspace_id, resource_id, operation_kind, payload_summary, created_at FROM meta_operations "
      "WHERE workspace_id = ?1 AND created_at >= ?2";
  // The first two parameters are fixed, so the optional kind is the third both in the text and in
  // `params`.
  if (kind) {
    sql += " AND operation_kind = ?3";
    params.push_back(sqlite::param(meta_operation_kind_text(*kind)));
  }
  sql += fmt::format(" ORDER BY created_at DESC LIMIT {} OFFSET 0", n);
  auto stmt = db.prepare(sql);
  if (!stmt) return err(stmt.error());
  if (auto b = stmt->bind_all(params); !b) return err(b.error());
  return columns::collect_rows<MetaOperation>(*stmt, read_operation);
}

sqlite::Res<int64_t> delete_resource_metadata(sqlite::Connection& db, std::string_view workspace_id,
                                              const std::optional<std::string>& resource_id,
                                              const std::optional<std::string>& metadata_kind, bool full_workspace) {
  // With the whole workspace chosen, `resource_id` and `metadata_kind` are ignored, even when
  // given.
  if (full_workspace) {
    return db.execute(
        "DELETE FROM resource_metadata WHERE resource_id IN (SELECT id FROM resources WHERE workspace_id = ?1) "
        "AND domain != 'user'",
        {sqlite::param(workspace_id)});
  }
  // A resource of another workspace is out of reach, whatever id is given.
  static constexpr std::string_view kInWorkspace =
      "resource_id = ?1 AND resource_id IN (SELECT id FROM resources WHERE id = ?1 AND workspace_id = ?2) AND "
      "domain != 'user'";
  if (metadata_kind) {
    // ?1 occurs twice in the shared condition but is bound once. The temporary made by value_or
    // lives until the end of the full expression, so it outlasts the call that uses it.
    return db.execute(fmt::format("DELETE FROM resource_metadata WHERE {} AND metadata_kind = ?3", kInWorkspace),
                      {sqlite::param(resource_id.value_or("")), sqlite::param(workspace_id),
                       sqlite::param(*metadata_kind)});
  }
  return db.execute(fmt::format("DELETE FROM resource_metadata WHERE {}", kInWorkspace),
                    {sqlite::param(resource_id.value_or("")), sqlite::param(workspace_id)});
}

sqlite::Res<std::vector<MetadataRecord>> resource_metadata_rows(sqlite::Connection& db, std::string_view resource_id) {
  // Static, so the text is formatted once, on the first call. The look-up goes by resource id
  // alone; no workspace takes part in it.
  static const std::string sql = fmt::format(
      "SELECT {} FROM resource_metadata rm WHERE rm.resource_id = ?1 ORDER BY rm.metadata_kind ASC", kMetadataColumns);
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return err(stmt.error());
  if (auto b = stmt->bind_all({sqlite::param(resource_id)}); !b) return err(b.error());
  return columns::collect_rows<MetadataRecord>(*stmt, read_metadata_row);
}

sqlite::Res<MemoryExport> build_memory_export(sqlite::Connection& db, std::string_view workspace_id,
                                              const std::optional<std::vector<std::string>>& domains,
                                              const std::optional<std::vector<std::string>>& kinds) {
  std::vector<sqlite::Param> params{sqlite::param(workspace_id)};
  // ?1 is the workspace, so the optional filters are numbered from 2.
  int next = 2;
  std::string sql = fmt::format(
      "SELECT {}, r.id, r.workspace_id, r.name, r.rel_path FROM resource_metadata rm JOIN resources r ON r.id = "
      "rm.resource_id WHERE r.workspace_id = ?1",
      kMetadataColumns);
  // Named locals because the parameters refer to these texts, which must stay alive and unchanged
  // until the rows have been collected.
  std::string domain_list = json_list(domains), kind_list = json_list(kinds);
  sql += in_list("rm.domain", domain_list, next, params);
  sql += in_list("rm.metadata_kind", kind_list, next, params);
  sql += " ORDER BY rm.updated_at DESC";
  auto stmt = db.prepare(sql);
  if (!stmt) return err(stmt.error());
  if (auto b = stmt->bind_all(params); !b) return err(b.error());
  // The first eight columns come from kMetadataColumns and go to read_metadata_row; the resource's
  // own four follow at 8 to 11. A column added to that list shifts these four positions.
  auto items = columns::collect_rows<json::Value>(*stmt, [](const sqlite::Statement& s) -> sqlite::Res<json::Value> {
    auto rec = read_metadata_row(s);
    if (!rec) return err(rec.error());
    auto id = columns::text(s, 8);
    auto ws = columns::text(s, 9);
    auto name = columns::text(s, 10);
    auto rel = columns::text(s, 11);
    // All four are checked before any value is taken out below; the first failure in column order
    // is the one reported.
    for (auto* c : {&id, &ws, &name, &rel}) {
      if (!*c) return err(c->error());
    }
    return export_item(*rec, std::move(id).value(), std::move(ws).value(), std::move(name).value(),
                       std::move(rel).value());
  });
  if (!items) return err(items.error());
  // Taken now because the items are moved into the document below, while the count is needed both
  // there and in the result.
  uint64_t count = items->size();
  json::Object doc;
  doc.set("count", json::Value(count));
  doc.set("exportedAt", json::Value(now_rfc3339()));
  doc.set("items", json::Value(std::move(items).value()));
  doc.set("workspaceId", json::Value(std::string(workspace_id)));
  return MemoryExport{json::to_pretty_text(json::Value(std::move(doc))), count};
}

}  // namespace kw::metadata
