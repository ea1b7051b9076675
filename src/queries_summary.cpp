/*
 * Reads stored summaries from the file_summaries table, one row per call. Both lookups sort by
 * version descending with a limit of one, and share a helper that prepares, binds, steps once and
 * decodes the row. No matching row and a database failure both come back as an empty optional, so
 * a caller can't tell them apart.
 */
#include "queries_summary.h"

#include <fmt/format.h>

#include "queries_columns.h"

namespace kw::summary {

namespace {

namespace columns = query::columns;

// The order is tied to the indices in read_summary: resource_id is read as column 0 and created_at
// as column 7, so a change here needs the same change there.
constexpr std::string_view kColumns =
    "resource_id, version, summary_kind, summary_text, model_id, tokens_in, tokens_out, created_at";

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
  // One unreadable column refuses the whole row. The blank error carries no detail, and first_row
  // drops it anyway.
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

}  // namespace

std::optional<FileSummary> latest_file_summary(sqlite::Connection& db, std::string_view resource_id,
                                               std::string_view summary_kind) {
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
  // For the hash ab12 this gives %"content_hash":"ab12"%, so a row matches only if its JSON has no
  // space around the colon.
  std::string pattern = fmt::format("%\"content_hash\":\"{}\"%", content_hash);
  return first_row(db, sql, {sqlite::param(resource_id), sqlite::param(pattern)});
}

}  // namespace kw::summary
