// The index database: its schema, the two opens, the shared connection swap
// and the health counts.
//
// Invariants:
//  1. Every connection handed out has been brought to SCHEMA_VERSION by
//     init_schema: INIT_SQL, the migration steps, the version record,
//     POST_SCHEMA_INDEXES, the counting triggers (replaced when their text
//     differs), then the full-text and count checks. A failed open hands
//     out nothing.
//  2. Both scripts are idempotent ("IF NOT EXISTS" throughout), so an open
//     needs no knowledge of which objects an index already has.
//  3. INIT_SQL names no column that an index of an older version lacks; the
//     indexes on late columns live in POST_SCHEMA_INDEXES.
//  4. An index whose record is newer than SCHEMA_VERSION is refused and left
//     exactly as it was found.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/app_state.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::db {

inline constexpr int32_t SCHEMA_VERSION = 9;

extern const std::string INIT_SQL;
extern const std::string_view POST_SCHEMA_INDEXES;

struct DbError {
  enum class Kind { Sqlite, Io, SchemaVersionMismatch };
  Kind kind = Kind::Sqlite;
  std::string message;  // the engine's or the operating system's text
  int32_t expected = 0;
  int32_t found = 0;

  static DbError sqlite(const sqlite::Error& e) { return {Kind::Sqlite, e.message}; }
  static DbError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static DbError mismatch(int32_t expected, int32_t found) { return {Kind::SchemaVersionMismatch, {}, expected, found}; }

  // "sqlite error: ...", "io error: ...",
  // "schema version mismatch: expected 9, found N".
  std::string text() const;
};

template <class T>
using DbResult = Result<T, DbError>;
using ConnectionPtr = std::unique_ptr<sqlite::Connection>;

// A profile's index closed by this program leaves a stamp beside it: the
// program and full-text layout, the index file's identity, size and change
// time after the close, and whether that session's sweep of the folder
// (store/orphans.h) finished. Every on-disk open removes the stamp before it
// opens the file, so it can only vouch for a session that ended in a close
// with nothing written since: a kill, a crash or any writer after the close
// leaves no stamp, or one that no longer matches the file.
inline constexpr std::string_view kClosedStampFile = "index.sqlite-closed";

// One session of a profile's index, from its open to its close.
struct IndexSession {
  bool closed_cleanly = false;  // the open found a matching stamp
  bool swept_before = false;    // ... which says its session's sweep finished
  std::atomic<bool> swept{false};  // this session's sweep finished (or was not needed)
};

struct ProfileIndex {
  ConnectionPtr db;
  std::shared_ptr<IndexSession> session;
};

// Opens (creating folder and file when missing) `index.sqlite` in `dir`,
// with every check of init_schema; writes no stamp at its close.
DbResult<ConnectionPtr> open_index_database(const std::filesystem::path& dir);
// The open of an active profile: takes the profile's lock (index/
// profile_lock.h; refused, as an Io error with kProfileOpenElsewhere, while
// another copy of the program has it); after a clean close the full-text
// and count checks are skipped (nothing can have put them out of step);
// the stamp is written once the connection is closed and no work started in
// the profile still runs.
DbResult<ProfileIndex> open_profile_index(const std::filesystem::path& dir);
// A fresh in-memory index with the full schema.
DbResult<ConnectionPtr> open_memory_database();
// Brings a connection to SCHEMA_VERSION; used by the two opens. The
// full-text table is rebuilt only when it may be out of step with
// `resources`: a migration ran, another program version or layout rebuilt
// it last, or the row counts or rowid pairing differ. `closed_cleanly`
// (the index was last closed by this program, nothing written since) skips
// the full-text and count checks unless a migration ran.
DbResult<bool> init_schema(sqlite::Connection& db, bool closed_cleanly = false);

// Drops and refills `resources_fts` from the rows and their current
// summaries, in one transaction, and marks it as this program's.
Result<void, DbError> rebuild_full_text(sqlite::Connection& db);

// Recounts `resource_counts` (each workspace's number of resources) from
// `resources`, in one transaction.
Result<void, DbError> rebuild_resource_counts(sqlite::Connection& db);

// Installs `next` in place of the connection in `state` and closes the old
// one. A poisoned lock closes `next`, keeps the old one and fails with
// Io "db lock poisoned".
Result<void, DbError> replace_connection(AppState& state, ConnectionPtr next);

// The tables db_health counts. Names reach SQL only through this list.
enum class CountedTable {
  Workspaces,
  Resources,
  ResourceMetadata,
  PathHistory,
  AiJobs,
  CrossSpaceRefs,
  ResourcesFts,
  MetaOperations,
};
std::string_view table_name(CountedTable t);

sqlite::Res<int64_t> count_table_rows(sqlite::Connection& db, CountedTable table);
// The version record; an error when it is missing or not a 32-bit integer.
sqlite::Res<int32_t> read_schema_version(sqlite::Connection& db);

struct DbHealth {
  int32_t schema_version = 0;
  int64_t workspaces = 0;
  int64_t resources = 0;
  int64_t resource_metadata = 0;
  int64_t path_history = 0;
  int64_t ai_jobs = 0;
  int64_t cross_space_refs = 0;
  int64_t fts_rows = 0;
  int64_t meta_operations = 0;
  std::string db_path;

  static constexpr std::string_view record_name = "DbHealth";
  static auto fields() {
    using records::field;
    return std::tuple{field("schemaVersion", &DbHealth::schema_version),
                      field("workspaces", &DbHealth::workspaces),
                      field("resources", &DbHealth::resources),
                      field("resourceMetadata", &DbHealth::resource_metadata),
                      field("pathHistory", &DbHealth::path_history),
                      field("aiJobs", &DbHealth::ai_jobs),
                      field("crossSpaceRefs", &DbHealth::cross_space_refs),
                      field("ftsRows", &DbHealth::fts_rows),
                      field("metaOperations", &DbHealth::meta_operations),
                      field("dbPath", &DbHealth::db_path)};
  }
};

// The health counts of a (locked) connection; `db_path` is reported as given.
DbResult<DbHealth> table_row_counts(sqlite::Connection& db, std::string db_path);

}  // namespace kw::db
