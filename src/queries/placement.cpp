/*
 * Reads a workspace's latest moves by joining each history row to its resource, then turns rows
 * into records until the statement is done. Any failure to prepare, bind, step or read drops the
 * rows gathered so far and returns the error.
 */
#include "queries/placement.h"

#include <algorithm>

#include "queries/columns.h"

namespace kw::query {

namespace {

sqlite::Res<PlacementCorrection> read_correction(const sqlite::Statement& s) {
  PlacementCorrection c;
  std::pair<int, std::string*> texts[] = {
      {0, &c.from_path}, {1, &c.to_path}, {2, &c.moved_at}, {3, &c.moved_by}, {5, &c.kind}};
  for (auto [col, out] : texts) {
    auto t = columns::text(s, col);
    if (!t) return err(t.error());
    *out = std::move(t).value();
  }
  // The reason may be NULL, so it is read apart from the required texts; that is why the table
  // above skips column 4.
  auto reason = columns::opt_text(s, 4);
  if (!reason) return err(reason.error());
  c.reason = std::move(reason).value();
  return c;
}

}  // namespace

QueryResult<std::vector<PlacementCorrection>> placement_corrections_query(sqlite::Connection& db,
                                                                          const std::string& workspace_id,
                                                                          int64_t limit) {
  std::vector<PlacementCorrection> out;
  // SQLite treats a negative LIMIT as no limit, so values below 1 must stop here; the min below
  // caps only the top, turning 250 into 100.
  if (limit < 1) return out;
  auto s = db.prepare_cached(
      "SELECT ph.from_rel_path, ph.to_rel_path, ph.moved_at, ph.moved_by, ph.reason, r.kind FROM path_history ph "
      "INNER JOIN resources r ON r.id = ph.resource_id WHERE r.workspace_id = ?1 ORDER BY ph.moved_at DESC LIMIT ?2");
  if (!s) return err(QueryError::sqlite(s.error()));
  auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(std::min(limit, kPlacementMaxLimit))});
  if (!b) return err(QueryError::sqlite(b.error()));
  while (true) {
    auto row = s->step();
    if (!row) return err(QueryError::sqlite(row.error()));
    if (!*row) return out;
    auto c = read_correction(*s);
    if (!c) return err(QueryError::sqlite(c.error()));
    out.push_back(std::move(c).value());
  }
}

}  // namespace kw::query
