#include "index/database.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/system.h"
#include "common/file_read.h"
#include "common/time.h"
#include "index/migration.h"
#include "index/profile_lock.h"

namespace kw::db {

namespace {

constexpr std::string_view kSettingsAndCoreSql = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS schema_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  initialized_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS resources (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  parent_id TEXT,
  kind TEXT NOT NULL,
  resource_kind TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  mime_type TEXT,
  size_bytes INTEGER,
  rel_path TEXT NOT NULL,
  has_children INTEGER NOT NULL DEFAULT 0,
  child_count INTEGER NOT NULL DEFAULT 0,
  ai_state TEXT NOT NULL DEFAULT 'none',
  ai_created_by TEXT NOT NULL DEFAULT 'user',
  classification_domain TEXT,
  security_state TEXT NOT NULL DEFAULT 'plain',
  sensitivity TEXT NOT NULL DEFAULT 'internal',
  tags_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  manifest_path TEXT NOT NULL,
  manifest_version INTEGER NOT NULL DEFAULT 1,
  archival_json TEXT,
  summary_version INTEGER NOT NULL DEFAULT 0,
  summary_updated_at TEXT,
  lifecycle TEXT NOT NULL DEFAULT 'draft' CHECK (lifecycle IN ('draft', 'record', 'archive', 'ephemeral')),
  doc_type TEXT,
  classification TEXT,
  doc_date TEXT,
  doc_language TEXT,
  metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_res_parent ON resources (workspace_id, parent_id, name);
CREATE INDEX IF NOT EXISTS idx_res_ai_pending ON resources (workspace_id, ai_state) WHERE ai_state IN ('pending', 'processing');
CREATE INDEX IF NOT EXISTS idx_res_classification ON resources (workspace_id, classification_domain, kind) WHERE classification_domain IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_security ON resources (security_state) WHERE security_state != 'plain';
CREATE INDEX IF NOT EXISTS idx_res_kind_name ON resources (resource_kind, name);
CREATE INDEX IF NOT EXISTS idx_res_workspace_rel_path ON resources (workspace_id, rel_path);
CREATE INDEX IF NOT EXISTS idx_res_workspace_name_nocase ON resources (workspace_id, name COLLATE NOCASE);
)sql";

constexpr std::string_view kHistoryAndWorkspacesSql = R"sql(
CREATE TABLE IF NOT EXISTS path_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  resource_id TEXT NOT NULL,
  from_parent_id TEXT,
  to_parent_id TEXT,
  from_rel_path TEXT NOT NULL,
  to_rel_path TEXT NOT NULL,
  moved_by TEXT NOT NULL,
  reason TEXT,
  moved_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_path_history_resource ON path_history (resource_id, moved_at DESC);
CREATE TABLE IF NOT EXISTS ai_jobs (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  job_kind TEXT NOT NULL,
  state TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  retry_count INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_jobs_queue ON ai_jobs (state, priority DESC, created_at) WHERE state IN ('queued', 'running');
CREATE TABLE IF NOT EXISTS cross_space_refs (
  id TEXT PRIMARY KEY,
  source_workspace_id TEXT NOT NULL,
  source_resource_id TEXT NOT NULL,
  target_workspace_id TEXT NOT NULL,
  target_resource_id TEXT NOT NULL,
  ref_kind TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cross_target ON cross_space_refs (target_workspace_id, target_resource_id);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  icon TEXT,
  description TEXT,
  section TEXT NOT NULL,
  star INTEGER NOT NULL DEFAULT 0,
  locked INTEGER NOT NULL DEFAULT 0,
  manifest_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_summaries (
  resource_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  summary_kind TEXT NOT NULL DEFAULT 'file',
  summary_text TEXT NOT NULL,
  model_id TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  doc_ir_json TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (resource_id, summary_kind, version)
);
CREATE INDEX IF NOT EXISTS idx_summary_current ON file_summaries (resource_id, summary_kind, version DESC);
)sql";

std::string build_init_sql() {
  return fmt::format("{}CREATE VIRTUAL TABLE IF NOT EXISTS resources_fts {};\n{}{}{}{}{}", kSettingsAndCoreSql,
                     FTS_TABLE_COLUMNS, kHistoryAndWorkspacesSql, STEP6_EXTRACTION_SQL, STEP7_EDITOR_HISTORY_SQL,
                     STEP8_METADATA_SQL, STEP9_META_OPERATIONS_SQL);
}

constexpr std::string_view kReadVersionSql = "SELECT version FROM schema_meta WHERE id = 1";
constexpr std::string_view kFirstRecordSql = "INSERT INTO schema_meta (id, version, initialized_at) VALUES (1, ?1, ?2)";
constexpr std::string_view kUpgradeSql = "UPDATE schema_meta SET version = ?1 WHERE id = 1";

Result<void, DbError> run_script(sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  if (!r) return err(DbError::sqlite(r.error()));
  return {};
}

Result<void, DbError> run_statement(sqlite::Connection& db, std::string_view sql, std::vector<sqlite::Param> params) {
  auto r = db.execute(sql, params);
  if (!r) return err(DbError::sqlite(r.error()));
  return {};
}

// "PRAGMA optimize" only tidies statistics; its failure changes nothing.
void tidy(sqlite::Connection& db) { (void)db.execute_batch("PRAGMA optimize;"); }

// Answers whether a numbered step ran (a new index runs them all).
DbResult<bool> record_version(sqlite::Connection& db, std::optional<int32_t> stored) {
  if (!stored) {
    auto migrated = run_migrations(db, 0);
    if (!migrated) return err(std::move(migrated).error());
    auto recorded = run_statement(db, kFirstRecordSql, {sqlite::param(SCHEMA_VERSION), sqlite::param(now_rfc3339())});
    if (!recorded) return err(std::move(recorded).error());
    return true;
  }
  if (*stored > SCHEMA_VERSION) return err(DbError::mismatch(SCHEMA_VERSION, *stored));
  auto migrated = run_migrations(db, *stored);
  if (!migrated) return err(std::move(migrated).error());
  if (*stored != SCHEMA_VERSION) {
    auto upgraded = run_statement(db, kUpgradeSql, {sqlite::param(SCHEMA_VERSION)});
    if (!upgraded) return err(std::move(upgraded).error());
  }
  tidy(db);
  return *stored != SCHEMA_VERSION;
}

// Which program and full-text layout last rebuilt the table. Rows written by
// another version may follow rules this one does not know, so its mark
// differing is a reason to rebuild.
constexpr std::string_view kFtsMarkSql =
    "CREATE TABLE IF NOT EXISTS fts_rebuild_mark (id INTEGER PRIMARY KEY CHECK (id = 1), mark TEXT NOT NULL);";

std::string fts_mark() { return fmt::format("kestrelwin {} resources_fts {}", commands::kAppVersion, FTS_TABLE_COLUMNS); }

sqlite::Res<bool> same_int(sqlite::Connection& db, std::string_view a, std::string_view b) {
  auto x = db.query_int(a);
  if (!x) return err(x.error());
  auto y = db.query_int(b);
  if (!y) return err(y.error());
  return x->value_or(-1) == y->value_or(-2);
}

// Cheap enough for every open (a merge of the two rowid-ordered tables):
// the mark, the table's shape, the row counts, and each full-text row
// carrying the rowid of the resource it names, with its name and
// description (LIKE searches over them take their candidates from it).
sqlite::Res<bool> full_text_in_step(sqlite::Connection& db) {
  auto mark = db.query_text("SELECT mark FROM fts_rebuild_mark WHERE id = 1");
  if (!mark) return err(mark.error());
  if (*mark != fts_mark()) return false;
  auto shape = db.query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'resources_fts'");
  if (!shape) return err(shape.error());
  if (*shape != fmt::format("CREATE VIRTUAL TABLE resources_fts {}", FTS_TABLE_COLUMNS)) return false;
  auto counts = same_int(db, "SELECT COUNT(*) FROM resources", "SELECT COUNT(*) FROM resources_fts_docsize");
  if (!counts || !*counts) return counts;
  auto contents = same_int(db, "SELECT COUNT(*) FROM resources", "SELECT COUNT(*) FROM resources_fts_content");
  if (!contents || !*contents) return contents;
  return same_int(db, "SELECT COUNT(*) FROM resources",
                  "SELECT COUNT(*) FROM resources_fts_content c JOIN resources r ON r.rowid = c.id AND r.id = c.c0 "
                  "AND c.c1 IS r.name AND c.c4 IS COALESCE(r.description, '')");
}

Result<void, DbError> bring_full_text_in_step(sqlite::Connection& db, bool migrated) {
  if (auto made = run_script(db, kFtsMarkSql); !made) return made;
  if (!migrated) {
    auto in_step = full_text_in_step(db);
    if (!in_step) return err(DbError::sqlite(in_step.error()));
    if (*in_step) return {};
  }
  return rebuild_full_text(db);
}

// `resource_counts` holds each workspace's number of `resources` rows, kept
// by triggers in the writer's own transaction. A writer that bypassed them
// (a REPLACE deleting a row without recursive triggers, an edit with the
// triggers dropped) leaves it out of step: every group must match, and as the
// sums agree and no count is negative, any other row holds 0.
sqlite::Res<bool> counts_in_step(sqlite::Connection& db) {
  auto wrong = db.query_int(
      "SELECT (SELECT COUNT(*) FROM (SELECT workspace_id, COUNT(*) AS n FROM resources GROUP BY workspace_id) g "
      "LEFT JOIN resource_counts c ON c.workspace_id = g.workspace_id WHERE c.n IS NOT g.n) "
      "+ (SELECT COUNT(*) FROM resource_counts WHERE n < 0) "
      "+ ((SELECT COUNT(*) FROM resources) IS NOT (SELECT COALESCE(SUM(n), 0) FROM resource_counts))");
  if (!wrong) return err(wrong.error());
  return wrong->value_or(1) == 0;
}

Result<void, DbError> bring_counts_in_step(sqlite::Connection& db) {
  auto in_step = counts_in_step(db);
  if (!in_step) return err(DbError::sqlite(in_step.error()));
  if (*in_step) return {};
  return rebuild_resource_counts(db);
}

// The default page cache (2 MiB) is far smaller than the index of a large
// profile: searches then re-read the same pages through system calls, and a
// large import spills its dirty pages to the log mid-transaction and reads
// them back. The cap is only reached by pages actually read. Reads split
// over threads run on up to eight connections of 1 MiB each (see
// Connection::readers and slice_connections): together under 64 MiB.
constexpr std::string_view kPageCacheSql = "PRAGMA cache_size = -57344;";

DbResult<ConnectionPtr> open_and_init(const std::string& name, bool closed_cleanly = false) {
  auto opened = sqlite::Connection::open(name);
  if (!opened) return err(DbError::sqlite(opened.error()));
  ConnectionPtr db = std::move(opened).value();
  if (auto sized = db->execute_batch(kPageCacheSql); !sized) return err(DbError::sqlite(sized.error()));
  auto ready = init_schema(*db, closed_cleanly);
  if (!ready) return err(std::move(ready).error());
  // Without it the commit still checkpoints, only slower.
  (void)db->checkpoint_in_background();
  return db;
}

}  // namespace

const std::string INIT_SQL = build_init_sql();

const std::string_view POST_SCHEMA_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS idx_res_has_summary ON resources (workspace_id, summary_version) WHERE summary_version > 0;
CREATE INDEX IF NOT EXISTS idx_res_lifecycle ON resources (workspace_id, lifecycle, updated_at) WHERE lifecycle IN ('record', 'archive');
CREATE INDEX IF NOT EXISTS idx_res_doc_type ON resources (workspace_id, doc_type) WHERE doc_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_doc_date ON resources (workspace_id, doc_date) WHERE doc_date IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_doc_language ON resources (workspace_id, doc_language) WHERE doc_language IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_parent_page ON resources (workspace_id, parent_id, (CASE kind WHEN 'folder' THEN 0 ELSE 1 END), name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_res_recent ON resources (workspace_id, updated_at DESC, name COLLATE NOCASE) WHERE updated_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_type_recent ON resources (workspace_id, doc_type, updated_at DESC) WHERE doc_type IS NOT NULL AND updated_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_res_folder_name ON resources (workspace_id, name COLLATE NOCASE) WHERE kind = 'folder';
CREATE TABLE IF NOT EXISTS resource_counts (workspace_id TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
)sql";

std::string DbError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite error: " + message;
    case Kind::Io: return "io error: " + message;
    case Kind::SchemaVersionMismatch: return fmt::format("schema version mismatch: expected {}, found {}", expected, found);
  }
  return message;
}

sqlite::Res<int32_t> read_schema_version(sqlite::Connection& db) {
  auto stmt = db.prepare_cached(kReadVersionSql);
  if (!stmt) return err(stmt.error());
  auto row = stmt->step();
  if (!row) return err(row.error());
  if (!*row) return err(sqlite::Error{0, "no version record"});
  if (stmt->column_type(0) != sqlite::ColumnType::Integer) return err(sqlite::Error{0, "version record is not an integer"});
  int64_t v = stmt->get_int(0);
  if (v < INT32_MIN || v > INT32_MAX) return err(sqlite::Error{0, "version record out of range"});
  return static_cast<int32_t>(v);
}

namespace {

// The triggers that keep `resource_counts`. A workspace's row is added when
// missing, then counted, rather than by an upsert: an upsert may abort, and
// a statement that may abort half-way through several rows keeps a journal of
// every page it changes (spilled to a temporary file past 64 KiB), which cost
// an import of many files a tenth of its time.
struct TriggerDef {
  std::string_view name;
  std::string_view sql;  // as the schema stores it
};
constexpr TriggerDef kCountTriggers[] = {
    {"trg_resource_counts_insert",
     "CREATE TRIGGER trg_resource_counts_insert AFTER INSERT ON resources BEGIN\n"
     "  INSERT INTO resource_counts (workspace_id, n) SELECT NEW.workspace_id, 0\n"
     "    WHERE NOT EXISTS (SELECT 1 FROM resource_counts WHERE workspace_id = NEW.workspace_id);\n"
     "  UPDATE resource_counts SET n = n + 1 WHERE workspace_id = NEW.workspace_id;\n"
     "END"},
    {"trg_resource_counts_delete",
     "CREATE TRIGGER trg_resource_counts_delete AFTER DELETE ON resources BEGIN\n"
     "  UPDATE resource_counts SET n = n - 1 WHERE workspace_id = OLD.workspace_id;\n"
     "END"},
    {"trg_resource_counts_move",
     "CREATE TRIGGER trg_resource_counts_move AFTER UPDATE OF workspace_id ON resources\n"
     "WHEN NEW.workspace_id IS NOT OLD.workspace_id BEGIN\n"
     "  UPDATE resource_counts SET n = n - 1 WHERE workspace_id = OLD.workspace_id;\n"
     "  INSERT INTO resource_counts (workspace_id, n) SELECT NEW.workspace_id, 0\n"
     "    WHERE NOT EXISTS (SELECT 1 FROM resource_counts WHERE workspace_id = NEW.workspace_id);\n"
     "  UPDATE resource_counts SET n = n + 1 WHERE workspace_id = NEW.workspace_id;\n"
     "END"},
};

// Creates the counting triggers that are missing and replaces any whose
// text differs (an earlier program's, or one a foreign writer changed), in
// one transaction; the counts check that follows recounts if they had been
// bypassed.
Result<void, DbError> ensure_count_triggers(sqlite::Connection& db) {
  std::vector<const TriggerDef*> stale;
  for (const auto& t : kCountTriggers) {
    auto stored = db.query_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {t.name});
    if (!stored) return err(DbError::sqlite(stored.error()));
    if (*stored != t.sql) stale.push_back(&t);
  }
  if (stale.empty()) return {};
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(DbError::sqlite(tx.error()));
  for (const auto* t : stale) {
    if (auto r = run_script(db, fmt::format("DROP TRIGGER IF EXISTS {};\n{};", t->name, t->sql)); !r) return r;
  }
  if (auto c = tx->commit(); !c) return err(DbError::sqlite(c.error()));
  return {};
}

}  // namespace

DbResult<bool> init_schema(sqlite::Connection& db, bool closed_cleanly) {
  // A newer index is refused before anything runs on it: not even the
  // idempotent script may add objects to a schema this program does not know.
  if (auto v = read_schema_version(db); v && *v > SCHEMA_VERSION) return err(DbError::mismatch(SCHEMA_VERSION, *v));
  auto created = run_script(db, INIT_SQL);
  if (!created) return err(std::move(created).error());
  std::optional<int32_t> stored;
  if (auto v = read_schema_version(db)) stored = *v;
  auto migrated = record_version(db, stored);
  if (!migrated) return err(std::move(migrated).error());
  auto indexed = run_script(db, POST_SCHEMA_INDEXES);
  if (!indexed) return err(std::move(indexed).error());
  if (auto triggers = ensure_count_triggers(db); !triggers) return err(std::move(triggers).error());
  // This program keeps both in step in every write; only a session that
  // did not end in a close (or a writer after it) can have left them out.
  if (closed_cleanly && !*migrated) return true;
  auto full_text = bring_full_text_in_step(db, *migrated);
  if (!full_text) return err(std::move(full_text).error());
  auto counts = bring_counts_in_step(db);
  if (!counts) return err(std::move(counts).error());
  return true;
}

Result<void, DbError> rebuild_resource_counts(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(DbError::sqlite(tx.error()));
  auto rebuilt = run_script(db,
                            "DELETE FROM resource_counts;\n"
                            "INSERT INTO resource_counts (workspace_id, n) "
                            "SELECT workspace_id, COUNT(*) FROM resources GROUP BY workspace_id;");
  if (!rebuilt) return rebuilt;
  if (auto c = tx->commit(); !c) return err(DbError::sqlite(c.error()));
  return {};
}

Result<void, DbError> rebuild_full_text(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(DbError::sqlite(tx.error()));
  auto rebuilt = run_script(db, fmt::format("DROP TABLE IF EXISTS resources_fts;\nCREATE VIRTUAL TABLE resources_fts {};\n{}",
                                            FTS_TABLE_COLUMNS, FTS_REBUILD_SQL));
  if (!rebuilt) return rebuilt;
  auto marked = run_statement(db, "INSERT OR REPLACE INTO fts_rebuild_mark (id, mark) VALUES (1, ?1)",
                              {sqlite::param(fts_mark())});
  if (!marked) return marked;
  if (auto c = tx->commit(); !c) return err(DbError::sqlite(c.error()));
  return {};
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexFile = "index.sqlite";
constexpr std::string_view kLogFile = "index.sqlite-wal";

// The index file's identity, size and change time: any write to it after
// the stamp changes one of them.
std::optional<std::string> file_facts(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{} {} {} {} {}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The facts of the index file and of its log as the close left them: a
// close normally removes the log; a quick one may leave a long log in
// place, every commit in it.
std::optional<std::string> index_facts(const fs::path& dir) {
  auto file = file_facts(dir / kIndexFile);
  if (!file) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(dir / kLogFile, ec) && !ec) return *file + " no-log";
  auto log = file_facts(dir / kLogFile);
  if (!log) return std::nullopt;
  return *file + " log " + *log;
}

struct ClosedStamp {
  bool clean = false;
  bool swept = false;
};

// Reads and removes the stamp; a stamp that cannot be removed vouches for
// nothing (the session about to start would leave it in place).
ClosedStamp take_closed_stamp(const fs::path& dir) {
  fs::path path = dir / kClosedStampFile;
  std::string text;
  bool read = !read_regular_file(path, text);
  std::error_code ec;
  fs::remove(path, ec);
  if (!read || ec) return {};
  auto line = text.find('\n');
  if (line == std::string::npos || text.substr(0, line) != fts_mark()) return {};
  std::string rest = text.substr(line + 1);
  auto last = rest.find_last_of(' ');
  if (last == std::string::npos || !rest.ends_with("\n")) return {};
  std::string facts = rest.substr(0, last);
  std::string swept = rest.substr(last + 1, rest.size() - last - 2);
  if (swept != "0" && swept != "1") return {};
  if (index_facts(dir) != facts) return {};
  return {true, swept == "1"};
}

// After the close, when no other connection is open and no work of this
// process runs on the profile (ProfileLock's release): the facts of the
// file and its log then stand for the whole index.
void write_closed_stamp(const fs::path& dir, bool swept) {
  std::error_code ec;
  auto facts = index_facts(dir);
  if (!facts) return;
  std::string text = fmt::format("{}\n{} {}\n", fts_mark(), *facts, swept ? 1 : 0);
  fs::path temp = dir / (std::string(kClosedStampFile) + ".tmp");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(temp.c_str(), "wb"), &std::fclose);
  if (!f) return;
  bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  if (std::fclose(f.release()) != 0 || !written) {
    fs::remove(temp, ec);
    return;
  }
  fs::rename(temp, dir / kClosedStampFile, ec);
  if (ec) fs::remove(temp, ec);
}

Result<void, DbError> make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(DbError::io(ec.message()));
  return {};
}

}  // namespace

DbResult<ConnectionPtr> open_index_database(const std::filesystem::path& dir) {
  if (auto made = make_folder(dir); !made) return err(std::move(made).error());
  take_closed_stamp(dir);
  return open_and_init((dir / kIndexFile).string());
}

DbResult<ProfileIndex> open_profile_index(const std::filesystem::path& dir) {
  if (auto made = make_folder(dir); !made) return err(std::move(made).error());
  auto hold = ProfileLock::take(dir);
  if (!hold) return err(DbError::io(std::move(hold).error()));
  // A session of this process that closed while its work went on has not
  // stamped yet; the session about to start stamps at its own close.
  (*hold)->at_release({});
  auto stamp = take_closed_stamp(dir);
  auto session = std::make_shared<IndexSession>();
  session->closed_cleanly = stamp.clean;
  session->swept_before = stamp.clean && stamp.swept;
  auto db = open_and_init((dir / kIndexFile).string(), stamp.clean);
  if (!db) return err(std::move(db).error());
  // A quit or a switch right after a large import need not wait for its
  // log to be copied back: the stamp vouches for the log left in place.
  (*db)->close_quickly();
  // The stamp is written once nothing of this process works on the profile
  // any more: at this close, or later when work started in the profile
  // (an office change) outlives it.
  (*db)->on_close([hold = *hold, dir, session] {
    hold->at_release([dir, session] { write_closed_stamp(dir, session->swept.load()); });
  });
  return ProfileIndex{std::move(db).value(), std::move(session)};
}

DbResult<ConnectionPtr> open_memory_database() { return open_and_init(":memory:"); }

Result<void, DbError> replace_connection(AppState& state, ConnectionPtr next) {
  auto lock = state.db.lock();
  if (!lock) return err(DbError::io("db lock poisoned"));
  state.reads.follow(next->file());
  std::swap(**lock, next);
  next.reset();
  return {};
}

std::string_view table_name(CountedTable t) {
  switch (t) {
    case CountedTable::Workspaces: return "workspaces";
    case CountedTable::Resources: return "resources";
    case CountedTable::ResourceMetadata: return "resource_metadata";
    case CountedTable::PathHistory: return "path_history";
    case CountedTable::AiJobs: return "ai_jobs";
    case CountedTable::CrossSpaceRefs: return "cross_space_refs";
    case CountedTable::ResourcesFts: return "resources_fts";
    case CountedTable::MetaOperations: return "meta_operations";
  }
  return "workspaces";
}

sqlite::Res<int64_t> count_table_rows(sqlite::Connection& db, CountedTable table) {
  auto stmt = db.prepare_cached(fmt::format("SELECT COUNT(*) FROM {}", table_name(table)));
  if (!stmt) return err(stmt.error());
  auto row = stmt->step();
  if (!row) return err(row.error());
  return *row ? stmt->get_int(0) : 0;
}

DbResult<DbHealth> table_row_counts(sqlite::Connection& db, std::string db_path) {
  DbHealth h;
  auto required = [&](CountedTable t, int64_t& out) -> Result<void, DbError> {
    auto n = count_table_rows(db, t);
    if (!n) return err(DbError::sqlite(n.error()));
    out = *n;
    return {};
  };
  auto optional = [&](CountedTable t) {
    auto n = count_table_rows(db, t);
    return n ? *n : 0;
  };
  if (auto r = required(CountedTable::Workspaces, h.workspaces); !r) return err(std::move(r).error());
  if (auto r = required(CountedTable::Resources, h.resources); !r) return err(std::move(r).error());
  h.resource_metadata = optional(CountedTable::ResourceMetadata);
  if (auto r = required(CountedTable::PathHistory, h.path_history); !r) return err(std::move(r).error());
  if (auto r = required(CountedTable::AiJobs, h.ai_jobs); !r) return err(std::move(r).error());
  if (auto r = required(CountedTable::CrossSpaceRefs, h.cross_space_refs); !r) return err(std::move(r).error());
  if (auto r = required(CountedTable::ResourcesFts, h.fts_rows); !r) return err(std::move(r).error());
  h.meta_operations = optional(CountedTable::MetaOperations);
  auto version = read_schema_version(db);
  h.schema_version = version ? *version : 0;
  h.db_path = std::move(db_path);
  return h;
}

}  // namespace kw::db
