/*
 * Reads stored summaries back, either the newest of a kind or the newest whose snapshot contains a
 * given content hash. Both look-ups share one column list and go through first_row, which turns a
 * failure at any stage into an empty result. The hash search and snapshot_records_hash build their
 * search text with the same helper, so they look for the same thing.
 */
#include "metadata/summary_queries.h"

#include <fmt/format.h>

#include "queries/columns.h"

namespace kw::summary {

namespace {

namespace columns = query::columns;

// read_summary fetches by position, so a column added, removed or moved here needs the same change
// in its indexes.
constexpr std::string_view kColumns =
    "resource_id, version, summary_kind, summary_text, model_id, tokens_in, tokens_out, created_at";

// Model and token columns may be NULL: there the outer result tells whether the read worked and
// the inner optional whether a value exists. One failed column rejects the whole row.
sqlite::Res<FileSummary> read_summary(const sqlite::Statement& s) {
  FileSummary f;
  auto id = columns::text(s, 0);
  auto version = columns::integer(s, 1);
  auto kind = columns::text(s, 2);
  auto text = columns::text(s, 3);
  auto model = columns::opt_text(s, 4);
  auto in = columns::opt_integer(s, 5);
  auto out = columns::opt_integer(s, 6);
  auto created = columns::text(s, 7);
  if (!id || !version || !kind || !text || !model || !in || !out || !created) return err(sqlite::Error{});
  return FileSummary{std::move(id).value(),    *version,    std::move(kind).value(),
                     std::move(text).value(),  *model,      *in,
                     *out,                     std::move(created).value()};
}

std::optional<FileSummary> first_row(sqlite::Connection& db, std::string_view sql,
                                     const std::vector<sqlite::Param>& params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt || !stmt->bind_all(params)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto summary = read_summary(*stmt);
  if (!summary) return std::nullopt;
  return std::move(summary).value();
}

// The quotes around the value make the match cover a whole hash: "ab1" does not match a snapshot
// holding "ab12". There is no space after the colon, so a snapshot must be stored in that compact
// form to be found.
std::string content_hash_mark(std::string_view content_hash) {
  return fmt::format("\"content_hash\":\"{}\"", content_hash);
}

}  // namespace

std::optional<FileSummary> latest_file_summary(sqlite::Connection& db, std::string_view resource_id,
                                               std::string_view summary_kind) {
  // Built on the first call and then reused, as the text depends only on constants.
  static const std::string sql = fmt::format(
      "SELECT {} FROM file_summaries WHERE resource_id = ?1 AND summary_kind = ?2 ORDER BY version DESC LIMIT 1",
      kColumns);
  return first_row(db, sql, {sqlite::param(resource_id), sqlite::param(summary_kind)});
}

std::optional<FileSummary> find_cached_summary(sqlite::Connection& db, std::string_view resource_id,
                                               std::string_view content_hash) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM file_summaries WHERE resource_id = ?1 AND summary_kind = 'file' AND doc_ir_json LIKE ?2 "
      "ORDER BY version DESC LIMIT 1",
      kColumns);
  std::string pattern = "%" + content_hash_mark(content_hash) + "%";
  return first_row(db, sql, {sqlite::param(resource_id), sqlite::param(pattern)});
}

// The query has no ORDER BY, so callers must not rely on the order of the snapshots.
std::vector<std::string> cached_summary_snapshots(sqlite::Connection& db, std::string_view resource_id) {
  std::vector<std::string> snapshots;
  auto stmt = db.prepare_cached(
      "SELECT doc_ir_json FROM file_summaries WHERE resource_id = ?1 AND summary_kind = 'file' AND "
      "doc_ir_json IS NOT NULL");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id)})) return snapshots;
  // A failing step ends the loop just as the last row does, and the snapshots gathered so far are
  // returned.
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto text = columns::text(*stmt, 0)) snapshots.push_back(std::move(text).value());
  }
  return snapshots;
}

bool snapshot_records_hash(std::string_view snapshot, std::string_view content_hash) {
  return snapshot.find(content_hash_mark(content_hash)) != std::string_view::npos;
}

}  // namespace kw::summary
