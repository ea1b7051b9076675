/*
 * Exercises the SQLite index from its opening to its shared use: creating and upgrading the
 * schema, repairing derived rows, counting rows for health, swapping the shared connection and
 * warming the page cache. The persistence tests run in a cycle of open, write, close and open
 * again, and a plain connection from raw_file plays the foreign writer between two opens. Rows
 * that a repair would write differently serve as markers, so what survives an open tells whether
 * the repair ran. Scopes and resets that end a session are part of the arrangement, since the
 * write-ahead log and the close stamp depend on when a connection closes.
 */
#include <fstream>
#include <stop_token>
#include <thread>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index/cache_warm_up.h"
#include "index/database.h"
#include "index/migration.h"
#include "support/temp_dir.h"

namespace kw::db {
namespace {

using kw::testing::TempDir;

// Lists names from sqlite_master, leaving out SQLite's own objects such as sqlite_sequence and the
// sqlite_autoindex_ entries behind primary keys. The shadow tables that FTS5 makes for
// resources_fts do not start with "sqlite", so they stay in the "table" list.
std::set<std::string> objects(sqlite::Connection& db, std::string_view type) {
  std::set<std::string> out;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_all({type}).ok());
  while (*stmt->step()) out.insert(stmt->get_text(0));
  return out;
}

std::set<std::string> columns(sqlite::Connection& db, std::string_view table) {
  std::set<std::string> out;
  auto stmt = db.prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt->bind_all({table}).ok());
  while (*stmt->step()) out.insert(stmt->get_text(0));
  return out;
}

// An error is recorded as a test failure, while a result without a value is not: both come back as
// -999, a number none of the expected counts or versions uses. The two dereferences unwrap first
// the result and then the optional inside it.
int64_t query_int(sqlite::Connection& db, std::string_view sql) {
  auto v = db.query_int(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
  return v.ok() && *v ? **v : -999;
}

// Works as query_int does, with "<null>" for a missing value. An SQL NULL can thus be told from an
// empty string, which several expectations below rely on.
std::string query_text(sqlite::Connection& db, std::string_view sql) {
  auto v = db.query_text(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
  return v.ok() && *v ? **v : "<null>";
}

// ASSERT_TRUE returns from the function it stands in, so this one must return void, and a failed
// batch does not end the calling test: the caller goes on and may report further failures.
void exec(sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// Opens through the real entry point, with its upgrade and repairs. A failure is recorded and
// gives a null pointer, so a test that wants to stop there must assert the pointer before it uses
// it.
ConnectionPtr open_dir(const std::filesystem::path& dir) {
  auto db = open_index_database(dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text());
  return db.ok() ? std::move(db).value() : nullptr;
}

// Opens the same index.sqlite without going through open_index_database, so nothing is upgraded or
// repaired. This lets a test write as another program would, or look at a file exactly as an open
// left it.
ConnectionPtr raw_file(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto db = sqlite::Connection::open((dir / "index.sqlite").string());
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

// Tables that must be present. They are compared by containment and not as an exact set, because
// the full-text table brings shadow tables of its own into the listing.
const std::set<std::string> kTables = {
    "schema_meta",      "resources",   "resources_fts",          "path_history",
    "ai_jobs",          "cross_space_refs", "workspaces",         "file_summaries",
    "extraction_templates", "ext_generic", "editor_command_history", "resource_metadata",
    "meta_operations", "fts_rebuild_mark", "resource_counts"};

// Compared as an exact set: an index added to or dropped from the schema must be added or dropped
// here too. Automatic indexes do not count, as objects() filters them out.
const std::set<std::string> kIndexes = {
    "idx_res_parent", "idx_res_ai_pending", "idx_res_classification", "idx_res_security", "idx_res_kind_name",
    "idx_res_workspace_rel_path", "idx_res_workspace_name_nocase", "idx_path_history_resource", "idx_ai_jobs_queue",
    "idx_cross_target", "idx_summary_current", "idx_ext_tpl_workspace", "idx_ext_generic_resource",
    "idx_ext_generic_template", "idx_ext_generic_workspace", "idx_ech_workspace_ts", "idx_ech_resource_ts",
    "idx_ech_command_ts", "idx_meta_resource_kind", "idx_meta_importance", "idx_meta_workspace_kind",
    "idx_meta_domain", "idx_meta_updated_at", "idx_meta_ops_workspace_ts", "idx_meta_ops_workspace_kind_ts",
    "idx_meta_ops_resource_ts", "idx_res_has_summary", "idx_res_lifecycle", "idx_res_doc_type", "idx_res_doc_date",
    "idx_res_doc_language", "idx_res_parent_page", "idx_res_recent", "idx_res_type_recent", "idx_res_folder_name"};

const std::set<std::string> kTriggers = {"trg_meta_sync_fts", "trg_meta_preserve_user", "trg_resource_counts_insert",
                                          "trg_resource_counts_delete", "trg_resource_counts_move"};

// Run on new, in-memory and upgraded indexes alike, so an upgrade has to arrive at the same
// tables, indexes, triggers and version number as a fresh creation. It does not compare column
// definitions; the lifecycle CHECK is one place where the two still differ.
void expect_full_schema(sqlite::Connection& db) {
  auto tables = objects(db, "table");
  for (const auto& t : kTables) EXPECT_TRUE(tables.contains(t)) << t;
  EXPECT_EQ(objects(db, "index"), kIndexes);
  EXPECT_EQ(objects(db, "trigger"), kTriggers);
  EXPECT_EQ(query_int(db, "SELECT version FROM schema_meta WHERE id = 1"), 9);
}

// Schema of a version-1 index: no late columns, no late tables, and a
// full-text table of an older shape.
constexpr std::string_view kVersion1Sql = R"sql(
CREATE TABLE schema_meta (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL, initialized_at TEXT NOT NULL);
CREATE TABLE resources (
  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, parent_id TEXT, kind TEXT NOT NULL, resource_kind TEXT NOT NULL,
  name TEXT NOT NULL, mime_type TEXT, size_bytes INTEGER, rel_path TEXT NOT NULL,
  has_children INTEGER NOT NULL DEFAULT 0, child_count INTEGER NOT NULL DEFAULT 0,
  ai_state TEXT NOT NULL DEFAULT 'none', ai_created_by TEXT NOT NULL DEFAULT 'user', classification_domain TEXT,
  security_state TEXT NOT NULL DEFAULT 'plain', sensitivity TEXT NOT NULL DEFAULT 'internal', tags_json TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, manifest_path TEXT NOT NULL,
  manifest_version INTEGER NOT NULL DEFAULT 1);
CREATE VIRTUAL TABLE resources_fts USING fts5(resource_id UNINDEXED, name, rel_path, tags);
CREATE TABLE path_history (id INTEGER PRIMARY KEY AUTOINCREMENT, resource_id TEXT NOT NULL, from_parent_id TEXT,
  to_parent_id TEXT, from_rel_path TEXT NOT NULL, to_rel_path TEXT NOT NULL, moved_by TEXT NOT NULL, reason TEXT,
  moved_at TEXT NOT NULL);
CREATE TABLE ai_jobs (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, resource_id TEXT NOT NULL,
  job_kind TEXT NOT NULL, state TEXT NOT NULL, priority INTEGER NOT NULL DEFAULT 0,
  retry_count INTEGER NOT NULL DEFAULT 0, error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE cross_space_refs (id TEXT PRIMARY KEY, source_workspace_id TEXT NOT NULL,
  source_resource_id TEXT NOT NULL, target_workspace_id TEXT NOT NULL, target_resource_id TEXT NOT NULL,
  ref_kind TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, icon TEXT, description TEXT,
  section TEXT NOT NULL, star INTEGER NOT NULL DEFAULT 0, manifest_path TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE file_summaries (resource_id TEXT NOT NULL, version INTEGER NOT NULL,
  summary_kind TEXT NOT NULL DEFAULT 'file', summary_text TEXT NOT NULL, model_id TEXT, tokens_in INTEGER,
  tokens_out INTEGER, doc_ir_json TEXT, created_at TEXT NOT NULL, PRIMARY KEY (resource_id, summary_kind, version));
INSERT INTO workspaces VALUES ('w1', 'Old', 'personal', NULL, NULL, 'workspaces', 0, '.torva/workspace.json', 't', 't');
INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, tags_json, created_at, updated_at,
  manifest_path) VALUES ('r1', 'w1', 'file', 'document', 'a.txt', 'a.txt', '["x"]', 't', 't', 'm');
)sql";

// Version 3: steps 2 and 3 applied.
constexpr std::string_view kVersion3Additions = R"sql(
ALTER TABLE resources ADD COLUMN description TEXT;
ALTER TABLE workspaces ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resources ADD COLUMN archival_json TEXT;
ALTER TABLE resources ADD COLUMN summary_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resources ADD COLUMN summary_updated_at TEXT;
UPDATE resources SET description = 'desc', summary_version = 2 WHERE id = 'r1';
INSERT INTO file_summaries (resource_id, version, summary_kind, summary_text, created_at)
  VALUES ('r1', 1, 'file', 'old summary', 't'), ('r1', 2, 'file', 'current summary', 't'),
         ('r1', 2, 'folder', 'not a file summary', 't');
)sql";

// Writes the version number as given, while the schema has just two shapes: below 3 the version-1
// tables, from 3 on the same plus the later columns and summaries. Version 10 therefore yields the
// version-3 shape under a number that is too new, and 0 or -1 yields the version-1 shape.
void make_old_index(const std::filesystem::path& dir, int version, std::string_view initialized_at = "2020-01-01") {
  auto db = raw_file(dir);
  exec(*db, kVersion1Sql);
  if (version >= 3) exec(*db, kVersion3Additions);
  // kVersion1Sql leaves schema_meta empty, so this row is what marks the index as having a version
  // at all. The test of an empty version table runs the script without this step.
  ASSERT_TRUE(db->execute("INSERT INTO schema_meta VALUES (1, ?1, ?2)",
                          {sqlite::param(version), sqlite::param(initialized_at)})
                  .ok());
}

TEST(IndexOpen, NewFolderGetsFullSchemaAtVersion9) {
  TempDir tmp;
  // Three levels of folders that do not exist yet, so the open must create the whole path and not
  // just the last folder.
  auto dir = tmp / "a" / "b" / "profile";
  auto db = open_dir(dir);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(dir / "index.sqlite"));
  expect_full_schema(*db);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM schema_meta"), 1);
  EXPECT_NE(query_text(*db, "SELECT initialized_at FROM schema_meta"), "<null>");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts"), 0);
  // The journal mode is stored in the file, but foreign_keys and synchronous belong to a
  // connection and must be set again at each open. That is why they are read here through the very
  // connection the open returned. Synchronous 1 is NORMAL.
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(*db, "PRAGMA synchronous"), 1);
}

TEST(IndexOpen, MemoryOpenHasFullSchemaAndEmptyTables) {
  auto db = open_memory_database();
  ASSERT_TRUE(db.ok());
  expect_full_schema(**db);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM resources"), 0);
}

// The first session writes resources without writing full-text rows for them, so both rows found
// after the second open come from the rebuild. The initialized_at text is read before the close
// and must be the same afterwards: a reopen may not stamp the index anew.
TEST(IndexOpen, ReopenKeepsRecordAndRebuildsFullText) {
  TempDir tmp;
  std::string initialized;
  {
    auto db = open_dir(tmp.path());
    initialized = query_text(*db, "SELECT initialized_at FROM schema_meta");
    exec(*db, R"sql(
      INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, tags_json, description,
        created_at, updated_at, manifest_path, summary_version)
      VALUES ('r1', 'w', 'file', 'document', 'one.txt', 'one.txt', '["t"]', 'd', 't', 't', 'm', 1),
             ('r2', 'w', 'file', 'document', 'two.txt', 'two.txt', NULL, NULL, 't', 't', 'm', 0);
      INSERT INTO file_summaries (resource_id, version, summary_text, created_at) VALUES ('r1', 1, 'sum', 't');
      INSERT INTO resource_metadata (resource_id, metadata_kind, content_json, created_at, updated_at)
        VALUES ('r1', 'subjects', '["appended"]', 't', 't');
      DELETE FROM resources_fts WHERE resource_id = 'r2';
    )sql");
  }
  auto db = open_dir(tmp.path());
  EXPECT_EQ(query_text(*db, "SELECT initialized_at FROM schema_meta"), initialized);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts"), 2);
  // Tags come from tags_json as raw text, and the metadata value "appended" is not among them
  // after a rebuild. The summary is there because r1 has summary_version 1 and a summary row of
  // that version.
  EXPECT_EQ(query_text(*db, "SELECT tags || '|' || description || '|' || summary FROM resources_fts WHERE resource_id = 'r1'"),
            "[\"t\"]|d|sum");
  // r2 has NULL tags, NULL description and no summary. Joining a NULL with || would make the whole
  // text NULL and give "<null>", so "||" shows that the rebuild stores empty strings.
  EXPECT_EQ(query_text(*db, "SELECT tags || '|' || description || '|' || summary FROM resources_fts WHERE resource_id = 'r2'"),
            "||");
}

// Two resources, then `between_opens` run by a plain connection, then an
// open. Markers that only an open's repair would change: the full-text rows
// of a summary of "kept" (a rebuild writes "sum") and a count row for an
// empty workspace (a recount drops it).
ConnectionPtr open_after_foreign_writer(const std::filesystem::path& dir, const std::string& between_opens) {
  {
    // The full-text rows take their rowid from resources, since the two tables are matched by
    // rowid as well as by id. With the triggers counting the inserts, the session ends with w=2
    // and empty=0, which is in step apart from the two markers.
    auto db = open_dir(dir);
    exec(*db, R"sql(
      INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at,
        manifest_path, summary_version)
      VALUES ('r1', 'w', 'file', 'document', 'one.txt', 'one.txt', 't', 't', 'm', 1),
             ('r2', 'w', 'file', 'document', 'two.txt', 'two.txt', 't', 't', 'm', 0);
      INSERT INTO file_summaries (resource_id, version, summary_text, created_at) VALUES ('r1', 1, 'sum', 't');
      INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary)
        SELECT rowid, id, name, rel_path, '', '', 'kept' FROM resources;
      INSERT INTO resource_counts (workspace_id, n) VALUES ('empty', 0);
    )sql");
  }
  // The connection is a temporary that closes at the end of this statement, so the foreign writer
  // is gone before the last open starts. An empty string runs nothing and stands for an ordinary
  // reopen.
  exec(*raw_file(dir), between_opens);
  return open_dir(dir);
}

// A current index keeps its full-text rows unless they may be out of step;
// a row the rebuild would write differently ("kept") shows which happened.
TEST(IndexOpen, FullTextIsRebuiltOnlyWhenOutOfStep) {
  // Each case puts the index out of step in one way. Some leave the number of rows equal: a row
  // moved to rowid 9999 or renamed to r9 still makes two full-text rows for two resources, so
  // comparing totals could not find it. The changed name and description leave even the rowids and
  // ids matching.
  struct Case {
    const char* name;
    std::string between_opens;  // a foreign writer's work
    bool rebuilt;
  } cases[] = {
      {"normal reopen", "", false},
      {"row moved to another rowid",
       "DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = 'r2');"
       "INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
       "VALUES (9999, 'r2', 'two.txt', 'two.txt', '', '', '');",
       true},
      {"row names another resource",
       "UPDATE resources_fts SET resource_id = 'r9' WHERE rowid = (SELECT rowid FROM resources WHERE id = 'r2');", true},
      {"resource without a row", "DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = 'r2');",
       true},
      {"resource added without a row",
       "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
       "manifest_path) VALUES ('r3', 'w', 'file', 'document', 'three.txt', 'three.txt', 't', 't', 'm');",
       true},
      {"rebuilt by another version", "UPDATE fts_rebuild_mark SET mark = 'kestrelwin 0.0.1';", true},
      {"mark missing", "DELETE FROM fts_rebuild_mark;", true},
      {"name changed without its row", "UPDATE resources SET name = 'Two.txt' WHERE id = 'r2';", true},
      {"description changed without its row", "UPDATE resources SET description = 'd' WHERE id = 'r2';", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_after_foreign_writer(tmp.path(), c.between_opens);
    // The summary of r1 is the marker: the rebuild takes "sum" from file_summaries, and an open
    // that leaves the rows alone keeps "kept". No case touches r1's full-text row itself, so the
    // marker is not disturbed by the foreign writer.
    EXPECT_EQ(query_text(*db, "SELECT summary FROM resources_fts WHERE resource_id = 'r1'"), c.rebuilt ? "sum" : "kept");
    // Counts the resources that have a full-text row under their own rowid and id. Together with
    // the equal totals checked next, this shows one matching row for each resource and no stray
    // ones, whether or not a rebuild ran.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid AND "
                             "r.id = f.resource_id"),
              query_int(*db, "SELECT COUNT(*) FROM resources"));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts"), query_int(*db, "SELECT COUNT(*) FROM resources"));
    // Searches through the term index and not just the stored columns. After a repair, a leftover
    // entry of the old r2 row would make two matches, and a lost one would make none.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH 'two'"), 1);
  }
}

// Each workspace's count of resources is kept by triggers; an open recounts
// only when the table may be out of step.
TEST(IndexOpen, ResourceCountsAreRecountedOnlyWhenOutOfStep) {
  const char* insert_r3 =
      "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
      "manifest_path) VALUES ('r3', 'w', 'file', 'document', 'three.txt', 'three.txt', 't', 't', 'm');";
  // The starting point is w=2 and empty=0 for two resources. Some cases keep the sum right on
  // purpose: with empty=-1 and x=1 it is 2-1+1=2, still the number of resources, and a move
  // without its trigger also leaves the sum at 2. A check of sums alone would miss both.
  struct Case {
    const char* name;
    std::string between_opens;  // a foreign writer's work
    bool recounted;
  } cases[] = {
      {"normal reopen", "", false},
      {"rows written through the triggers", std::string(insert_r3) +
                                                 "UPDATE resources SET workspace_id = 'v' WHERE id = 'r1';"
                                                 "DELETE FROM resources WHERE id = 'r2';",
       false},
      {"count edited", "UPDATE resource_counts SET n = 5 WHERE workspace_id = 'w';", true},
      {"sums agree, one count negative",
       "UPDATE resource_counts SET n = -1 WHERE workspace_id = 'empty'; INSERT INTO resource_counts VALUES ('x', 1);",
       true},
      {"count row missing", "DELETE FROM resource_counts WHERE workspace_id = 'w';", true},
      {"table dropped", "DROP TABLE resource_counts;", true},
      {"insert without its trigger", "DROP TRIGGER trg_resource_counts_insert;" + std::string(insert_r3), true},
      // Earlier programs counted through an upsert: kept counts, replaced trigger.
      {"insert trigger of an earlier program",
       "DROP TRIGGER trg_resource_counts_insert; CREATE TRIGGER trg_resource_counts_insert AFTER INSERT ON resources "
       "BEGIN INSERT INTO resource_counts (workspace_id, n) VALUES (NEW.workspace_id, 1) ON CONFLICT (workspace_id) "
       "DO UPDATE SET n = n + 1; END;" +
           std::string(insert_r3),
       false},
      {"insert trigger miscounting",
       "DROP TRIGGER trg_resource_counts_insert; CREATE TRIGGER trg_resource_counts_insert AFTER INSERT ON resources "
       "BEGIN UPDATE resource_counts SET n = n + 2 WHERE workspace_id = NEW.workspace_id; END;" +
           std::string(insert_r3),
       true},
      {"move without its trigger",
       "DROP TRIGGER trg_resource_counts_move; UPDATE resources SET workspace_id = 'v' WHERE id = 'r1';", true},
      // REPLACE deletes the old row without firing delete triggers.
      {"row replaced",
       "INSERT OR REPLACE INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
       "updated_at, manifest_path) VALUES ('r2', 'w', 'file', 'document', 'two.txt', 'two.txt', 't', 't', 'm');",
       true},
  };
  // For the rows written through the triggers, w goes 2, 3 with r3, 2 when r1 moves to v, and 1
  // when r2 is deleted, which leaves v=1 and w=1 without a recount. For the replaced row, the
  // insert trigger makes w=3 while only two resources exist, so a recount is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_after_foreign_writer(tmp.path(), c.between_opens);
    // A recount groups the resources themselves, so a workspace without resources gets no row and
    // the marker "empty" vanishes. If the row is still there, the open left the counts alone.
    auto recounted = [&] { return query_int(*db, "SELECT COUNT(*) FROM resource_counts WHERE workspace_id = 'empty'") == 0; };
    // Zero counts are left out because the triggers may leave a row at 0 for a workspace that has
    // lost its resources, while GROUP BY gives no row for it. Both sides are sorted by workspace
    // before they are joined, so equal counts give equal text, such as "v=1,w=1".
    auto groups_match = [&] {
      return query_text(*db, "SELECT group_concat(workspace_id || '=' || n) FROM (SELECT workspace_id, n FROM "
                             "resource_counts WHERE n <> 0 ORDER BY workspace_id)") ==
             query_text(*db, "SELECT group_concat(workspace_id || '=' || n) FROM (SELECT workspace_id, COUNT(*) AS n "
                             "FROM resources GROUP BY workspace_id ORDER BY workspace_id)");
    };
    EXPECT_EQ(recounted(), c.recounted);
    EXPECT_TRUE(groups_match());
    // A replaced trigger has to go even where its counts were right: the upsert of the earlier
    // program keeps the counts but must still give way to the current definition. The two text
    // fragments are those of the triggers that the cases above install.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                             "'trg_resource_counts_%' AND (sql LIKE '%ON CONFLICT%' OR sql LIKE '%n + 2%')"),
              0);
    // The triggers are back and keep the counts from here on (a move to a
    // workspace without a count row included).
    exec(*db, "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
              "manifest_path) VALUES ('r4', 'w', 'file', 'document', 'four.txt', 'four.txt', 't', 't', 'm');"
              "UPDATE resources SET workspace_id = 'u' WHERE id = 'r4'; DELETE FROM resources WHERE id = 'r1';");
    // The last statements move r4 to u, which had no count row, and delete r1, which by now is in
    // v or w depending on the case. The comparison is made again without another open, so the
    // triggers alone must have kept the counts.
    EXPECT_TRUE(groups_match());
  }
}

struct OldIndexCase {
  const char* name;
  // Written to schema_meta as it is. Numbers below 1 check that an index with an odd low version
  // is upgraded from the start and not refused.
  int version;
  // Whether the upgraded resources table is expected to refuse an unknown lifecycle. When false,
  // the insert of 'bogus' at the end of the test must succeed.
  bool has_lifecycle_check;
};

class OldIndexMigration : public ::testing::TestWithParam<OldIndexCase> {};

// Starts from a file made by make_old_index and needs just one open to reach the current schema.
// The old initialized_at value must survive, so the upgrade has to update the version row and not
// replace it with a new one.
TEST_P(OldIndexMigration, UpgradesToVersion9KeepingData) {
  const auto& c = GetParam();
  TempDir tmp;
  make_old_index(tmp.path(), c.version);
  auto db = open_dir(tmp.path());
  ASSERT_TRUE(db);
  expect_full_schema(*db);
  EXPECT_EQ(query_text(*db, "SELECT initialized_at FROM schema_meta"), "2020-01-01");
  auto cols = columns(*db, "resources");
  for (auto col : {"description", "archival_json", "summary_version", "summary_updated_at", "lifecycle", "doc_type",
                   "classification", "doc_date", "doc_language", "metadata_json"}) {
    EXPECT_TRUE(cols.contains(col)) << col;
  }
  EXPECT_TRUE(columns(*db, "workspaces").contains("locked"));
  // The old full-text table has four columns, without description and summary. SQLite cannot add a
  // column to a virtual table, so the upgrade has to create the table anew and fill it again.
  EXPECT_EQ(columns(*db, "resources_fts"), (std::set<std::string>{"resource_id", "name", "rel_path", "tags", "description", "summary"}));
  EXPECT_EQ(query_text(*db, "SELECT lifecycle FROM resources WHERE id = 'r1'"), "draft");
  // The inner quotes make "a.txt" a phrase, since a bare dot is a syntax error in an FTS5 query.
  // The old index held r1 without a full-text row, so a match proves that the upgrade filled the
  // table.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH '\"a.txt\"'"), 1);
  // The version-3 index holds three summaries of r1: version 1 of kind file, version 2 of kind
  // file and version 2 of kind folder. Since summary_version is 2, the right one is found only by
  // matching both version and kind. Older indexes have no summary, which gives an empty string.
  std::string expected_summary = c.version >= 3 ? "current summary" : "";
  EXPECT_EQ(query_text(*db, "SELECT summary FROM resources_fts WHERE resource_id = 'r1'"), expected_summary);
  // The step-4 column has its default but not the CHECK of a new index.
  auto odd = db->execute(
      "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
      "manifest_path, lifecycle) VALUES ('x', 'w1', 'file', 'other', 'x', 'x', 't', 't', 'm', 'bogus')");
  EXPECT_EQ(odd.ok(), !c.has_lifecycle_check);
}

// The generated names become part of the test names, where googletest allows letters, digits and
// underscores. That is why the case for -1 is spelled "negative".
INSTANTIATE_TEST_SUITE_P(Versions, OldIndexMigration,
                         ::testing::Values(OldIndexCase{"v1", 1, false}, OldIndexCase{"v3", 3, false},
                                           OldIndexCase{"v0", 0, false}, OldIndexCase{"negative", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the migration test: a newly created resources table carries the CHECK on
// lifecycle, so the same kind of insert fails here.
TEST(IndexOpen, NewIndexRefusesUnknownLifecycle) {
  auto db = std::move(open_memory_database()).value();
  auto r = db->execute(
      "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
      "manifest_path, lifecycle) VALUES ('x', 'w', 'file', 'other', 'x', 'x', 't', 't', 'm', 'bogus')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("CHECK constraint failed"), std::string::npos);
}

// The version must be checked before anything is written. If the upgrade ran first and refused
// afterwards, the file would already carry new columns and tables that the newer program does not
// expect.
TEST(IndexOpen, NewerIndexIsRefusedAndLeftUntouched) {
  TempDir tmp;
  make_old_index(tmp.path(), 10);
  auto before = objects(*raw_file(tmp.path()), "index");
  auto db = open_index_database(tmp.path());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, DbError::Kind::SchemaVersionMismatch);
  EXPECT_EQ(db.error().text(), "schema version mismatch: expected 9, found 10");
  // Read through a plain connection, because a normal open would refuse the file again. Each check
  // that follows looks for a trace of a different step: an index, a column, a table and the shape
  // of the full-text table, which must still have its four old columns.
  auto raw = raw_file(tmp.path());
  EXPECT_EQ(query_int(*raw, "SELECT version FROM schema_meta"), 10);
  EXPECT_FALSE(objects(*raw, "index").contains("idx_res_has_summary"));
  EXPECT_FALSE(columns(*raw, "resources").contains("doc_type"));
  EXPECT_FALSE(objects(*raw, "table").contains("meta_operations"));
  EXPECT_EQ(columns(*raw, "resources_fts").size(), 4u);
  // The old schema declares no indexes of its own, so any index found after the refused open would
  // have come from that open.
  EXPECT_TRUE(before.empty());
}

// schema_meta exists but has no row, while resources already holds r1. The open must neither fail
// on the missing version nor treat the index as empty: the late columns are added and r1 gets its
// full-text row.
TEST(IndexOpen, EmptyVersionTableWithDataIsInitialised) {
  TempDir tmp;
  {
    auto db = raw_file(tmp.path());
    exec(*db, kVersion1Sql);
  }
  auto db = open_dir(tmp.path());
  ASSERT_TRUE(db);
  expect_full_schema(*db);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resources_fts"), 1);
}

TEST(IndexOpen, VersionThatIsNotAnIntegerEndsTheOpen) {
  TempDir tmp;
  make_old_index(tmp.path(), 1);
  // The INTEGER column type in SQLite is an affinity and not a constraint: text that cannot be
  // converted is stored as text, so this update succeeds and the open finds a version row that is
  // not a number.
  exec(*raw_file(tmp.path()), "UPDATE schema_meta SET version = 'abc'");
  auto db = open_index_database(tmp.path());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, DbError::Kind::Sqlite);
  // The open must end with the error SQLite gave, under the kind Sqlite, and not hand out a
  // connection to an index whose version it could not read.
  EXPECT_NE(db.error().text().find("sqlite error: UNIQUE constraint failed"), std::string::npos) << db.error().text();
}

TEST(IndexOpen, FailuresCarryTheirKind) {
  TempDir tmp;
  kw::testing::write_file(tmp / "file", "x");
  // "file" is a regular file, so no folder can be created beneath it. The failure comes from the
  // file system before SQLite is involved, hence the kind Io and its own prefix.
  auto no_folder = open_index_database(tmp / "file" / "sub");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind, DbError::Kind::Io);
  EXPECT_TRUE(no_folder.error().text().starts_with("io error: "));

  // 4096 bytes of text lack the header of a database file. SQLite does not report this until it
  // reads the file, so the open has to pass on errors from its first statements and not just from
  // opening the connection.
  kw::testing::write_file(tmp / "bad" / "index.sqlite", std::string(4096, 'x'));
  auto not_db = open_index_database(tmp / "bad");
  ASSERT_FALSE(not_db.ok());
  EXPECT_EQ(not_db.error().text(), "sqlite error: file is not a database");
}

// The script must be repeatable and must also run on tables of the oldest shape. It therefore
// cannot create an index on a late column such as doc_type: that column is not yet there on a
// version-1 index, and the statement would fail. The last check shows that the script leaves
// adding columns to the migration steps.
TEST(IndexSchema, InitScriptRunsTwiceAndOnAVersion1Index) {
  auto db = std::move(open_memory_database()).value();
  EXPECT_TRUE(db->execute_batch(INIT_SQL).ok());
  auto old = std::move(sqlite::Connection::open(":memory:")).value();
  exec(*old, kVersion1Sql);
  auto r = old->execute_batch(INIT_SQL);
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(columns(*old, "resources").contains("description"));
}

TEST(IndexSchema, TriggersKeepTagsAndUserMetadata) {
  auto db = std::move(open_memory_database()).value();
  exec(*db, R"sql(
    INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, manifest_path)
      VALUES ('r', 'w', 'file', 'other', 'n', 'n', 't', 't', 'm');
    INSERT INTO resources_fts (resource_id, name, rel_path, tags, description, summary) VALUES ('r', 'n', 'n', 'T', '', '');
    INSERT INTO resource_metadata (resource_id, metadata_kind, content_json, created_at, updated_at, domain)
      VALUES ('r', 'subjects', 'S1', 't', 't', 'user'), ('r', 'key_phrases', 'K2', 't', 't', 'ai-organize'),
             ('r', 'full', 'F', 't', 't', 'ai-organize');
  )sql");
  // The tags start as "T", and each insert of metadata appends its content after a space: S1 for
  // subjects, then K2 for key_phrases. The row of kind "full" adds nothing. The full-text row has
  // to exist before the metadata does, since the trigger changes that row.
  EXPECT_EQ(query_text(*db, "SELECT tags FROM resources_fts"), "T S1 K2");
  // The row belongs to the domain "user", and an update that would hand it to another domain is
  // refused by the trigger. The later update leaves the domain as it is and is let through, so
  // users can still change their own metadata.
  auto refused = db->execute("UPDATE resource_metadata SET domain = 'ai-summary' WHERE metadata_kind = 'subjects'");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "resource_metadata: cannot overwrite user-authored metadata");
  EXPECT_TRUE(db->execute("UPDATE resource_metadata SET content_json = 'S2' WHERE metadata_kind = 'subjects'").ok());
}

// Covers three outcomes of one delete: metadata and extracted fields go with the resource, command
// history stays with its resource_id set to NULL, and path history keeps both its row and its id.
// Foreign keys are off by default in SQLite, so this also depends on the open having switched them
// on.
TEST(IndexSchema, DeletingAResourceCascadesOnlyWhereDeclared) {
  auto db = std::move(open_memory_database()).value();
  exec(*db, R"sql(
    INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, manifest_path)
      VALUES ('r', 'w', 'file', 'other', 'n', 'n', 't', 't', 'm');
    INSERT INTO resource_metadata (resource_id, content_json, created_at, updated_at) VALUES ('r', '{}', 't', 't');
    INSERT INTO extraction_templates (id, workspace_id, name, schema_json, created_at, updated_at) VALUES ('t', 'w', 'n', '{}', 't', 't');
    INSERT INTO ext_generic (id, resource_id, template_id, workspace_id, fields_json, extracted_at) VALUES ('e', 'r', 't', 'w', '{}', 't');
    INSERT INTO editor_command_history (workspace_id, resource_id, command_name, invoked_at) VALUES ('w', 'r', 'toggleBold', 't');
    INSERT INTO path_history (resource_id, from_rel_path, to_rel_path, moved_by, moved_at) VALUES ('r', 'a', 'b', 'user', 't');
    DELETE FROM resources WHERE id = 'r';
  )sql");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM resource_metadata"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM ext_generic"), 0);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM editor_command_history WHERE resource_id IS NULL"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM path_history"), 1);
  // A second version row is refused, so a query for the version has one row to find.
  EXPECT_FALSE(db->execute("INSERT INTO schema_meta VALUES (2, 9, 't')").ok());
}

TEST(Migrations, AlterIsToleratedOnlyForDuplicateColumns) {
  auto db = std::move(open_memory_database()).value();
  // The new index already has a description column, so the statement fails with a duplicate column
  // and is still reported as success. This lets a migration step meet an index that already has
  // the column, while the missing table shows that other errors get through.
  EXPECT_TRUE(execute_alter_tolerant(*db, "ALTER TABLE resources ADD COLUMN description TEXT").ok());
  auto missing = execute_alter_tolerant(*db, "ALTER TABLE nowhere ADD COLUMN x TEXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "sqlite error: no such table: nowhere");
}

TEST(Health, MemoryIndexCountsZeroAtVersion9) {
  auto db = std::move(open_memory_database()).value();
  // The path is just text for the report: it is given back as dbPath even though this index lives
  // in memory. The whole JSON text is compared, so the names of the fields and their order are
  // fixed as well.
  auto h = table_row_counts(*db, "/x/index.sqlite");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(records::to_json_text(*h),
            R"({"schemaVersion":9,"workspaces":0,"resources":0,"resourceMetadata":0,"pathHistory":0,"aiJobs":0,)"
            R"("crossSpaceRefs":0,"ftsRows":0,"metaOperations":0,"dbPath":"/x/index.sqlite"})");
}

TEST(Health, CountsRowsAfterReopen) {
  TempDir tmp;
  {
    auto db = open_dir(tmp.path());
    // The five resources r1 to r5 come from a recursive query and get no full-text rows in this
    // session. The count of 5 full-text rows further down is therefore the work of the second
    // open.
    exec(*db, R"sql(
      INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at)
        VALUES ('w1', 'a', 'personal', 'workspaces', 'm', 't', 't'), ('w2', 'b', 'personal', 'workspaces', 'm', 't', 't');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
      INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, manifest_path)
        SELECT 'r' || i, 'w1', 'file', 'other', 'n' || i, 'n' || i, 't', 't', 'm' FROM n;
      INSERT INTO ai_jobs (id, workspace_id, resource_id, job_kind, state, created_at, updated_at) VALUES ('j', 'w1', 'r1', 'summary', 'queued', 't', 't');
      INSERT INTO meta_operations (workspace_id, operation_kind, created_at) VALUES ('w1', 'filter', 't');
    )sql");
  }
  auto db = open_dir(tmp.path());
  auto h = table_row_counts(*db, "p");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->workspaces, 2);
  EXPECT_EQ(h->resources, 5);
  EXPECT_EQ(h->fts_rows, 5);
  EXPECT_EQ(h->ai_jobs, 1);
  EXPECT_EQ(h->meta_operations, 1);
}

TEST(Health, OptionalCountsFallBackToZeroRequiredOnesFail) {
  auto db = std::move(open_memory_database()).value();
  // Empties the version table and drops two of the counted tables. Both missing tables count as 0
  // and the missing version is reported as 0, while a missing ai_jobs makes the whole report fail
  // with SQLite's message.
  exec(*db, "DROP TABLE resource_metadata; DROP TABLE meta_operations; DELETE FROM schema_meta;");
  auto h = table_row_counts(*db, "p");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->resource_metadata, 0);
  EXPECT_EQ(h->meta_operations, 0);
  EXPECT_EQ(h->schema_version, 0);
  exec(*db, "DROP TABLE ai_jobs");
  auto failed = table_row_counts(*db, "p");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "sqlite error: no such table: ai_jobs");
}

TEST(SharedConnection, ReplaceInstallsNewAndRefusesWhenPoisoned) {
  AppState state;
  // The guard lives as long as the if statement, so the lock is free again before
  // replace_connection needs it.
  if (auto l = state.db.lock()) **l = std::move(open_memory_database()).value();
  auto next = std::move(open_memory_database()).value();
  // The address is noted before the pointer is moved away. Comparing addresses shows that this
  // very connection was installed and not merely one that looks like it.
  auto* next_raw = next.get();
  ASSERT_TRUE(replace_connection(state, std::move(next)).ok());
  sqlite::Connection* installed = nullptr;
  if (auto l = state.db.lock()) installed = (*l)->get();
  EXPECT_EQ(installed, next_raw);

  // A poisoned lock must give an error and not an exchange of connections, so the caller can tell
  // that the new connection was not installed.
  state.db.poison_for_test();
  auto refused = replace_connection(state, std::move(open_memory_database()).value());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "io error: db lock poisoned");
}

// The state stays alive to the end of the test, so the old connection has to be closed by the
// replacement itself. The new one is in memory and does not touch the folder, which leaves no
// other connection to keep the log file there.
TEST(SharedConnection, ReplaceClosesTheOldFile) {
  TempDir tmp;
  AppState state;
  if (auto l = state.db.lock()) **l = open_dir(tmp.path());
  ASSERT_TRUE(replace_connection(state, std::move(open_memory_database()).value()).ok());
  // With the last connection closed, the write-ahead log is checkpointed away.
  EXPECT_FALSE(std::filesystem::exists(tmp / "index.sqlite-wal"));
}

// A profile's index closed by the program is opened without the full-text
// and count checks; an index left by a kill, written after its close or
// stamped by another version is checked and repaired. The session fills an
// index whose rows are in step except that r2 has lost its full-text row
// and r1's carries a summary the rebuild would not ("kept"): a skipped
// check leaves both, a check rebuilds.
TEST(IndexOpen, OnlyACleanCloseSkipsTheFullCheck) {
  namespace fs = std::filesystem;
  auto fill = [](sqlite::Connection& db) {
    exec(db, R"sql(
      INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at,
        manifest_path, summary_version)
      VALUES ('r1', 'w', 'file', 'document', 'one.txt', 'one.txt', 't', 't', 'm', 1),
             ('r2', 'w', 'file', 'document', 'two.txt', 'two.txt', 't', 't', 'm', 0);
      INSERT INTO file_summaries (resource_id, version, summary_text, created_at) VALUES ('r1', 1, 'sum', 't');
    )sql");
    // The rebuild first brings the full-text rows into step, and the two statements after it undo
    // this for r2 and r1. The damage is done within the session on purpose: a clean close vouches
    // for whatever the session left, and a later open that trusts it will not notice.
    ASSERT_TRUE(rebuild_full_text(db).ok());
    exec(db, "UPDATE resources_fts SET summary = 'kept' WHERE resource_id = 'r1';"
             "DELETE FROM resources_fts WHERE resource_id = 'r2';");
  };
  // True when both signs of a rebuild are there: r2 has its row back, which makes two rows, and
  // the summary of r1 is "sum" again. After a skipped check there is one row and the summary is
  // still "kept".
  auto checked = [](sqlite::Connection& db) {
    return query_int(db, "SELECT COUNT(*) FROM resources_fts") == 2 &&
           query_text(db, "SELECT summary FROM resources_fts WHERE resource_id = 'r1'") == "sum";
  };
  // On failure an empty ProfileIndex is returned, so its db is null and the ASSERT_TRUE in the
  // loop ends the test before the session is used.
  auto open_profile = [](const fs::path& dir) {
    auto opened = open_profile_index(dir);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text());
    return opened.ok() ? std::move(opened).value() : ProfileIndex{};
  };
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir, ProfileIndex& session)> end;  // the folder to open next
    // Expected answer for all three effects at once: the close counts as clean, the earlier sweep
    // is believed and the check is skipped. An index that is not trusted must lose all three
    // together.
    bool trusted;
  } cases[] = {
      {"clean close", [](const fs::path& dir, ProfileIndex& s) { s.db.reset(); return dir; }, true},
      {"killed: the files as the session left them",
       [](const fs::path& dir, ProfileIndex&) {
         fs::path copy = dir.parent_path() / "copy";
         fs::create_directories(copy);
         // The session is still open, so there is no stamp, and its commits may so far be in the
         // log alone: without the -wal file the copy could lack the rows. The shared-memory file
         // is not needed, as SQLite builds it again from the log.
         for (auto name : {"index.sqlite", "index.sqlite-wal"}) fs::copy_file(dir / name, copy / name);
         return copy;
       },
       false},
      {"written after the close",
       [](const fs::path& dir, ProfileIndex& s) {
         // The close comes first so that a valid stamp exists. The write that follows then has to
         // be noticed by comparing the file with that stamp.
         s.db.reset();
         // A long description grows the file: its size tells the write
         // apart even within the clock's granularity.
         exec(*raw_file(dir), "UPDATE resources SET description = printf('%.200000c', 'd') WHERE id = 'r1';");
         return dir;
       },
       false},
      {"stamped by another version",
       [](const fs::path& dir, ProfileIndex& s) {
         s.db.reset();
         // Just the first line, which names the program version, is replaced; everything from the
         // first line break on is kept. The rest of the stamp still fits the file, so the version
         // alone must make the open distrust it.
         std::string stamp = kw::testing::read_file(dir / kClosedStampFile);
         std::ofstream(dir / kClosedStampFile, std::ios::trunc) << "kestrelwin 0.0.1" << stamp.substr(stamp.find('\n'));
         return dir;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp / "profile";
    auto first = open_profile(dir);
    ASSERT_TRUE(first.db);
    // A new profile has no stamp, so its first open may not claim a clean close.
    EXPECT_FALSE(first.session->closed_cleanly);
    fill(*first.db);
    first.session->swept = true;
    // In the killed case this does not end the first session: it stays open until the end of the
    // round while the copy in the other folder is opened. In the other cases the connection is
    // closed here and the same folder is opened again.
    fs::path next = c.end(dir, first);
    auto second = open_profile(next);
    ASSERT_TRUE(second.db);
    // The stamp is gone once an open has begun: a kill from now on leaves none.
    EXPECT_FALSE(fs::exists(next / kClosedStampFile));
    EXPECT_EQ(second.session->closed_cleanly, c.trusted);
    EXPECT_EQ(second.session->swept_before, c.trusted);
    EXPECT_EQ(checked(*second.db), !c.trusted);
  }
}

// The stamp carries whether the session's sweep finished.
TEST(IndexOpen, TheStampSaysWhetherTheFolderWasSwept) {
  TempDir tmp;
  // All three rounds use the same folder. The last false follows a true, so it shows that a
  // finished sweep is not carried on from an older stamp: each session has to state its own.
  for (bool swept : {false, true, false}) {
    auto opened = open_profile_index(tmp.path());
    ASSERT_TRUE(opened.ok());
    opened->session->swept = swept;
    opened->db.reset();
    auto again = open_profile_index(tmp.path());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->session->closed_cleanly);
    EXPECT_EQ(again->session->swept_before, swept);
  }
}

// A close right after a large write (a quit after an import) does not
// copy the long log back first: the log stays with every commit, and the
// next open trusts the stamp and reads them.
TEST(IndexOpen, AQuickCloseLeavesALongLogTheNextOpenTrusts) {
  TempDir tmp;
  auto first = open_profile_index(tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  first->session->swept = true;
  // About 24 MiB in one commit: the log then holds more pages than a
  // close copies back before it ends.
  exec(*first->db, "CREATE TABLE bulk (b BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                   "INSERT INTO bulk SELECT randomblob(4000) FROM n;");
  first->db.reset();
  // SQLite normally copies the log back and deletes it when the last connection closes. The file
  // still being there shows that this close skipped that work and ended early.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "index.sqlite-wal"));
  auto again = open_profile_index(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->session->closed_cleanly);
  EXPECT_TRUE(again->session->swept_before);
  // The 6000 rows of 4000 bytes each are about 24 million bytes written in one commit. Finding
  // every row after the reopen shows that leaving the log behind lost nothing.
  EXPECT_EQ(query_int(*again->db, "SELECT COUNT(*) FROM bulk"), 6000);
}

// The first search after an open read the pages of its matches' rows one
// read of the file each; the warm-up reads them into the connection's cache
// beforehand, a stretch per hold of the lock.
class CacheWarmUp : public ::testing::Test {
 protected:
  static constexpr int64_t kRows = 6000;  // several stretches

  // Declared before the state on purpose: members are destroyed in reverse order, so the
  // connection closes before its folder is removed.
  TempDir tmp;
  AppState state;
  // Does not own the connection; the state does. It tells the warm-up which connection it was
  // started for, so that one installed later can be told apart by its address.
  const sqlite::Connection* installed = nullptr;

  // A profile index of kRows rows closed cleanly: its next open runs no
  // check, so its cache starts empty.
  void SetUp() override {
    {
      // This block must end before the reopen, because leaving it closes the session and writes
      // the stamp. If it were still open, the next open would run its checks, and those would read
      // pages into the cache that the tests expect to start empty.
      auto first = open_profile_index(tmp.path());
      ASSERT_TRUE(first.ok()) << first.error().text();
      exec(*first->db, fmt::format(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
        INSERT INTO resources (id, workspace_id, kind, resource_kind, name, description, rel_path, created_at,
          updated_at, manifest_path, summary_version)
        SELECT printf('r%05d', i), 'w', 'file', 'document', printf('name %d.txt', i), printf('about %d', i),
          printf('name %d.txt', i), 't', 't', 'm', 1 FROM n;
        INSERT INTO file_summaries (resource_id, version, summary_text, created_at)
          SELECT id, 1, 'summary of ' || name, 't' FROM resources;
      )sql", kRows));
      ASSERT_TRUE(rebuild_full_text(*first->db).ok());
    }
    auto reopened = open_profile_index(tmp.path());
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    ASSERT_TRUE(reopened->session->closed_cleanly);
    // Taken before the pointer is moved into the state. The move hands over ownership but leaves
    // the connection at the same address, so the value stays right.
    installed = reopened->db.get();
    if (auto l = state.db.lock()) **l = std::move(reopened->db);
  }

  // The lock is released as soon as this returns, so the reference is not protected by it. The
  // tests use it before the warm-up starts or after it has returned, not while one is running.
  sqlite::Connection& conn() { return **state.db.lock().value(); }
};

// Pages read from the file while `sql` runs on `db`.
int cache_misses(sqlite::Connection& db, std::string_view sql) {
  int misses = 0, highest = 0;
  // The last argument resets the counter, so misses from earlier statements are dropped here. The
  // second call, made without a reset, then reads just those caused by the query.
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
  query_int(db, sql);
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0);
  return misses;
}

// What a search over many matches reads besides its terms' lists: rows
// with their descriptions, the ids (for ancestors), current summaries by
// resource, full-text row sizes.
constexpr std::string_view kFirstSearchReads[] = {
    "SELECT sum(length(description)) FROM resources",
    "SELECT count(*) FROM resources INDEXED BY sqlite_autoindex_resources_1 WHERE id > ''",
    "SELECT count(*) FROM file_summaries INDEXED BY sqlite_autoindex_file_summaries_1 WHERE resource_id > ''",
    "SELECT sum(length(sz)) FROM resources_fts_docsize",
};

TEST_F(CacheWarmUp, ReadsThePagesAFirstSearchReadsIntoTheCache) {
  auto report = warm_index_cache(state, installed);
  EXPECT_TRUE(report.finished);
  EXPECT_GT(report.holds, 3u);
  // Four passes of 6000 rows make 24000: one for each of the reads listed in kFirstSearchReads,
  // with one summary and one full-text row for each resource.
  EXPECT_EQ(report.rows_read, static_cast<size_t>(4 * kRows));
  // A second connection has its own cache and serves as the control. Each statement must miss
  // there, which also shows that it needs pages the statements before it had not brought in. Zero
  // misses on the warmed connection then mean something.
  auto cold = sqlite::Connection::open((tmp / "index.sqlite").string());
  ASSERT_TRUE(cold.ok());
  for (auto sql : kFirstSearchReads) {
    EXPECT_GT(cache_misses(**cold, sql), 0) << sql;
    EXPECT_EQ(cache_misses(conn(), sql), 0) << sql;
  }
}

// It stops once three quarters of the cache are filled: on a large index
// it reads what fits, not pages that would push each other out.
TEST_F(CacheWarmUp, StopsOnceTheCacheIsMostlyFull) {
  // A negative cache_size is in KiB, so this is a cache of 128 KiB, or 32 pages if a page has 4096
  // bytes. That is too little for even one pass over the 6000 resources.
  exec(conn(), "PRAGMA cache_size = -128;");
  auto report = warm_index_cache(state, installed);
  // Stopping at a full cache counts as finished, since there is nothing useful left to do. A
  // replaced connection or a program that is ending leaves this false, as the next test shows.
  EXPECT_TRUE(report.finished);
  EXPECT_LT(report.rows_read, static_cast<size_t>(kRows));
}

// A close, a switch or an unload right after the open replaces the
// connection: the warm-up then reads nothing more, as it does once the
// program is ending, and never holds the lock for the one now installed.
TEST_F(CacheWarmUp, StopsOnceItsConnectionIsReplacedOrTheProgramIsEnding) {
  std::stop_source ending;
  // The stop is requested before the call, so the warm-up has to look at the token before its
  // first hold of the lock. Zero holds show that it did.
  ending.request_stop();
  auto ended = warm_index_cache(state, installed, ending.get_token());
  EXPECT_EQ(ended.holds, 0u);
  EXPECT_FALSE(ended.finished);

  // Declared outside the block because the thread writes to it after the block has ended. It may
  // be read only after the join.
  WarmUpReport replaced;
  std::thread warm_up;
  {
    // Holding the lock while the thread starts makes the outcome certain: however early the
    // warm-up runs, it cannot get at a connection until the lock is released, and by then the new
    // one is installed.
    auto lock = state.db.lock();
    // This has to come before the thread is started. A failed assertion returns from the test, and
    // destroying a thread that is still joinable would end the program.
    ASSERT_TRUE(lock.ok());
    warm_up = std::thread([&] { replaced = warm_index_cache(state, installed); });
    **lock = std::move(open_memory_database()).value();
  }
  // The join must stay outside the block that holds the lock: inside it, this thread would wait
  // for the warm-up while the warm-up waits for the lock.
  warm_up.join();
  EXPECT_EQ(replaced.holds, 0u);
  EXPECT_EQ(replaced.rows_read, 0u);
  EXPECT_FALSE(replaced.finished);
}

}  // namespace
}  // namespace kw::db
