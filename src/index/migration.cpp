/*
 * Brings an older index up to the current schema by running the numbered steps above its recorded
 * version, then a closing batch that runs whatever that version is. Steps add columns through the
 * tolerant ALTER path and create tables through plain batches, so a repeated step passes over what
 * already exists. The first error stops the run and is returned. Nothing here opens a transaction
 * or records the new version.
 */
#include "index/migration.h"

#include <string>

#include <fmt/format.h>

#include "index/database.h"

namespace kw::db {

namespace {

using Step = Result<void, DbError>;

Step run_batch(sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  if (!r) return err(DbError::sqlite(r.error()));
  return {};
}

// Each ALTER is its own call because a batch stops at its first error: joined together, one
// duplicate column would keep the later columns from being added.
Step run_alters(sqlite::Connection& db, std::initializer_list<std::string_view> statements) {
  for (auto s : statements) {
    auto r = execute_alter_tolerant(db, s);
    if (!r) return r;
  }
  return {};
}

Step step2(sqlite::Connection& db) {
  // SQLite accepts an added NOT NULL column only with a non-null default; existing rows then read
  // as 0.
  return run_alters(db, {"ALTER TABLE resources ADD COLUMN description TEXT",
                         "ALTER TABLE workspaces ADD COLUMN locked INTEGER NOT NULL DEFAULT 0"});
}

Step step3(sqlite::Connection& db) {
  return run_alters(db, {"ALTER TABLE resources ADD COLUMN archival_json TEXT",
                         "ALTER TABLE resources ADD COLUMN summary_version INTEGER NOT NULL DEFAULT 0",
                         "ALTER TABLE resources ADD COLUMN summary_updated_at TEXT"});
}

// An added column cannot carry the CHECK that INIT_SQL gives a new table.
Step step4(sqlite::Connection& db) {
  return run_alters(db, {"ALTER TABLE resources ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'draft'"});
}

// The table takes its current shape here; its rows come from the rebuild
// that follows every migration.
Step step5(sqlite::Connection& db) {
  // ALTER cannot add columns to an FTS5 table, so it is dropped with its rows and created anew.
  auto dropped = run_batch(db, "DROP TABLE IF EXISTS resources_fts;");
  if (!dropped) return dropped;
  return run_batch(db, fmt::format("CREATE VIRTUAL TABLE resources_fts {};", FTS_TABLE_COLUMNS));
}

Step step8(sqlite::Connection& db) {
  auto added = run_alters(db, {"ALTER TABLE resources ADD COLUMN doc_type TEXT",
                               "ALTER TABLE resources ADD COLUMN classification TEXT",
                               "ALTER TABLE resources ADD COLUMN doc_date TEXT",
                               "ALTER TABLE resources ADD COLUMN doc_language TEXT",
                               "ALTER TABLE resources ADD COLUMN metadata_json TEXT"});
  if (!added) return added;
  return run_batch(db, STEP8_METADATA_SQL);
}

}  // namespace

Result<void, DbError> execute_alter_tolerant(sqlite::Connection& db, std::string_view statement) {
  auto r = db.execute_batch(statement);
  if (r) return {};
  DbError e = DbError::sqlite(r.error());
  // SQLite reports a duplicate column under its generic error code, so only the message text tells
  // it apart.
  if (e.text().find("duplicate column") != std::string::npos) return {};
  return err(std::move(e));
}

Result<void, DbError> run_migrations(sqlite::Connection& db, int32_t from) {
  struct Numbered {
    int32_t number;
    Step (*run)(sqlite::Connection&);
  };
  // Keep the entries ascending: the loop follows array order and does not sort by number.
  static constexpr Numbered steps[] = {
      {2, step2},
      {3, step3},
      {4, step4},
      {5, step5},
      {6, [](sqlite::Connection& c) { return run_batch(c, STEP6_EXTRACTION_SQL); }},
      {7, [](sqlite::Connection& c) { return run_batch(c, STEP7_EDITOR_HISTORY_SQL); }},
      {8, step8},
  };
  for (const auto& s : steps) {
    // With `from` at 5, steps 2 to 5 are skipped and 6, 7 and 8 run.
    if (from >= s.number) continue;
    auto r = s.run(db);
    if (!r) return r;
  }
  return run_batch(db, STEP9_META_OPERATIONS_SQL);
}

}  // namespace kw::db
