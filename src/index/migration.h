// The numbered schema migration steps of the index.
//
// Step N runs when the index's recorded version is below N; step 9 runs on
// every open. Column additions run "tolerantly" (a duplicate column counts as
// done), so every step may run again on an index that already has it. The
// tables of steps 6 to 9 are the very texts that INIT_SQL uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "sqlite/connection.h"

namespace kw::db {

struct DbError;

inline constexpr std::string_view STEP6_EXTRACTION_SQL = R"sql(
CREATE TABLE IF NOT EXISTS extraction_templates (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  fingerprint TEXT,
  schema_json TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (workspace_id, name)
);
CREATE INDEX IF NOT EXISTS idx_ext_tpl_workspace ON extraction_templates (workspace_id);
CREATE TABLE IF NOT EXISTS ext_generic (
  id TEXT PRIMARY KEY,
  resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
  template_id TEXT NOT NULL REFERENCES extraction_templates(id) ON DELETE CASCADE,
  workspace_id TEXT NOT NULL,
  fields_json TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'extracted' CHECK (source IN ('extracted', 'generated')),
  confidence REAL,
  model_id TEXT,
  extracted_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ext_generic_resource ON ext_generic (resource_id);
CREATE INDEX IF NOT EXISTS idx_ext_generic_template ON ext_generic (template_id, extracted_at DESC);
CREATE INDEX IF NOT EXISTS idx_ext_generic_workspace ON ext_generic (workspace_id, extracted_at DESC);
)sql";

inline constexpr std::string_view STEP7_EDITOR_HISTORY_SQL = R"sql(
CREATE TABLE IF NOT EXISTS editor_command_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  resource_id TEXT REFERENCES resources(id) ON DELETE SET NULL,
  command_name TEXT NOT NULL,
  payload_summary TEXT,
  invoked_by TEXT NOT NULL DEFAULT 'ai' CHECK (invoked_by IN ('ai', 'user', 'sop')),
  succeeded INTEGER NOT NULL DEFAULT 1,
  invoked_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ech_workspace_ts ON editor_command_history (workspace_id, invoked_at DESC);
CREATE INDEX IF NOT EXISTS idx_ech_resource_ts ON editor_command_history (resource_id, invoked_at DESC);
CREATE INDEX IF NOT EXISTS idx_ech_command_ts ON editor_command_history (workspace_id, command_name, invoked_at DESC);
)sql";

inline constexpr std::string_view STEP8_METADATA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS resource_metadata (
  resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
  metadata_kind TEXT NOT NULL DEFAULT 'full' CHECK (metadata_kind IN ('full', 'subjects', 'key_phrases', 'ocr', 'entities', 'entities.party', 'entities.amount', 'entities.date')),
  importance REAL NOT NULL DEFAULT 0.5,
  domain TEXT NOT NULL DEFAULT 'ai-organize' CHECK (domain IN ('user', 'ai-organize', 'ai-summary')),
  content_json TEXT NOT NULL,
  model_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (resource_id, metadata_kind)
);
CREATE INDEX IF NOT EXISTS idx_meta_resource_kind ON resource_metadata (resource_id, metadata_kind);
CREATE INDEX IF NOT EXISTS idx_meta_importance ON resource_metadata (metadata_kind, importance DESC) WHERE importance > 0.7;
CREATE INDEX IF NOT EXISTS idx_meta_workspace_kind ON resource_metadata (metadata_kind, importance DESC) WHERE importance > 0.5;
CREATE INDEX IF NOT EXISTS idx_meta_domain ON resource_metadata (domain, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_meta_updated_at ON resource_metadata (updated_at DESC);
CREATE TRIGGER IF NOT EXISTS trg_meta_sync_fts
AFTER INSERT ON resource_metadata
FOR EACH ROW WHEN NEW.metadata_kind IN ('subjects', 'key_phrases')
BEGIN
  UPDATE resources_fts SET tags = tags || ' ' || COALESCE(NEW.content_json, '')
  WHERE resource_id = NEW.resource_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_meta_preserve_user
BEFORE UPDATE ON resource_metadata
FOR EACH ROW WHEN OLD.domain = 'user' AND NEW.domain != 'user'
BEGIN
  SELECT RAISE(ABORT, 'resource_metadata: cannot overwrite user-authored metadata');
END;
)sql";

inline constexpr std::string_view STEP9_META_OPERATIONS_SQL = R"sql(
CREATE TABLE IF NOT EXISTS meta_operations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  resource_id TEXT,
  operation_kind TEXT NOT NULL CHECK (operation_kind IN ('put_metadata', 'filter', 'find_similar', 'hygiene_delete')),
  payload_summary TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meta_ops_workspace_ts ON meta_operations (workspace_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_meta_ops_workspace_kind_ts ON meta_operations (workspace_id, operation_kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_meta_ops_resource_ts ON meta_operations (resource_id, created_at DESC) WHERE resource_id IS NOT NULL;
)sql";

// The full-text table as every version since 5 has it.
inline constexpr std::string_view FTS_TABLE_COLUMNS =
    "USING fts5(resource_id UNINDEXED, name, rel_path, tags, description, summary, tokenize = 'trigram')";

// One full-text row per resource, with its current "file" summary.
inline constexpr std::string_view FTS_REBUILD_SQL = R"sql(
INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary)
SELECT r.rowid, r.id, r.name, r.rel_path, COALESCE(r.tags_json, ''), COALESCE(r.description, ''),
       COALESCE(s.summary_text, '')
FROM resources r
LEFT JOIN file_summaries s
  ON s.resource_id = r.id AND s.summary_kind = 'file' AND s.version = r.summary_version;
)sql";

// Runs every step numbered above `from`, in order; stops at the first failure.
// The full-text rows are left to rebuild_full_text (index/database.h), which the open
// runs after any step.
Result<void, DbError> run_migrations(sqlite::Connection& db, int32_t from);

// Runs one ALTER; a "duplicate column" failure counts as done.
Result<void, DbError> execute_alter_tolerant(sqlite::Connection& db, std::string_view statement);

}  // namespace kw::db
