// An in-memory index with the full schema, filled row by row with SQL, for
// the read-side tests. Every resource also gets its full-text row, as the
// store would write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "index/database.h"
#include "sqlite/connection.h"

namespace kw::query::testing {

// One resources row with defaults, so a test names only the fields it cares about with designated
// initializers. C++ requires those to follow declaration order, so a new field must be placed
// where the existing initializer lists still compile. An unset optional means the column has no
// value, which the tests tell apart from an empty string.
struct Res {
  std::string id;
  std::string workspace = "ws";
  std::optional<std::string> parent;
  std::string kind = "file";
  std::string resource_kind = "document";
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size;
  std::string rel_path;  // the name when empty
  std::optional<std::string> tags_json;
  std::string updated_at = "2024-05-01T10:00:00+00:00";
  std::string lifecycle = "draft";
  std::optional<std::string> doc_type;
  std::optional<std::string> classification;
  std::optional<std::string> doc_date;
  std::optional<std::string> doc_language;
};

class IndexFixture {
 public:
  // A failed open is reported with ADD_FAILURE because gtest's fatal ASSERT macros cannot be used
  // in a constructor. The helpers below all go through conn_, so they need an open that succeeded.
  IndexFixture() {
    auto db = db::open_memory_database();
    if (!db) ADD_FAILURE() << db.error().text();
    else conn_ = std::move(db).value();
  }

  // The same index kept in a folder's file, as a profile holds it.
  explicit IndexFixture(const std::filesystem::path& dir) {
    auto db = db::open_index_database(dir);
    if (!db) ADD_FAILURE() << db.error().text();
    else conn_ = std::move(db).value();
  }

  sqlite::Connection& db() { return *conn_; }

  // ASSERT_TRUE returns from this helper only. A failing statement marks the test as failed, but
  // the calling test body runs on with whatever rows are there.
  void exec(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = conn_->execute(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  // add() does not call this, so a test whose query reads the workspaces table has to insert the
  // row itself. The id doubles as the name.
  void workspace(const std::string& id) {
    exec("INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at) "
         "VALUES (?1, ?1, 'personal', 'workspaces', '', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
         {sqlite::param(id)});
  }

  void add(const Res& r) {
    // Both inserts below use this one value, so the resource row and its full-text row agree on
    // the path. With an empty rel_path, "top.md" is stored at path "top.md", which places it at
    // the top level.
    std::string rel = r.rel_path.empty() ? r.name : r.rel_path;
    // The 17 parameters fill 19 columns: ?12 sets both created_at and updated_at, and
    // manifest_path is a literal. Adding a column means keeping the numbers and the parameter list
    // in step.
    exec("INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, description, mime_type, "
         "size_bytes, rel_path, tags_json, created_at, updated_at, manifest_path, lifecycle, doc_type, "
         "classification, doc_date, doc_language) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, '', ?13, ?14, ?15, ?16, ?17)",
         {sqlite::param(r.id), sqlite::param(r.workspace), sqlite::param(r.parent), sqlite::param(r.kind),
          sqlite::param(r.resource_kind), sqlite::param(r.name), sqlite::param(r.description),
          sqlite::param(r.mime_type), sqlite::param(r.size), sqlite::param(rel), sqlite::param(r.tags_json),
          sqlite::param(r.updated_at), sqlite::param(r.lifecycle), sqlite::param(r.doc_type),
          sqlite::param(r.classification), sqlite::param(r.doc_date), sqlite::param(r.doc_language)});
    // This runs second because the subselect looks up the rowid of the resource just inserted,
    // which ties both rows together. Absent tags and description become empty strings, and the
    // summary stays empty until summary() fills it.
    exec("INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
         "VALUES ((SELECT rowid FROM resources WHERE id = ?1), ?1, ?2, ?3, ?4, ?5, '')",
         {sqlite::param(r.id), sqlite::param(r.name), sqlite::param(rel), sqlite::param(r.tags_json.value_or("")),
          sqlite::param(r.description.value_or(""))});
  }

  // Stores a "file" summary version; `current` makes it the resource's
  // current one (and its full-text summary).
  void summary(const std::string& resource_id, int64_t version, const std::string& text, bool current = true) {
    exec("INSERT INTO file_summaries (resource_id, version, summary_kind, summary_text, created_at) "
         "VALUES (?1, ?2, 'file', ?3, '2024-01-01T00:00:00+00:00')",
         {sqlite::param(resource_id), sqlite::param(version), sqlite::param(text)});
    // A version that is not current leaves summary_version and the full-text row untouched. A test
    // can then point the resource at a version that has no row.
    if (!current) return;
    exec("UPDATE resources SET summary_version = ?2 WHERE id = ?1", {sqlite::param(resource_id), sqlite::param(version)});
    exec("UPDATE resources_fts SET summary = ?2 WHERE resource_id = ?1",
         {sqlite::param(resource_id), sqlite::param(text)});
  }

  // Content comes before importance in the arguments, but importance is ?3 and content ?4 in the
  // statement. The JSON text is passed on unchecked.
  void metadata(const std::string& resource_id, const std::string& kind, const std::string& content,
                double importance = 0.5) {
    exec("INSERT INTO resource_metadata (resource_id, metadata_kind, importance, content_json, created_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
         {sqlite::param(resource_id), sqlite::param(kind), sqlite::param(importance), sqlite::param(content)});
  }

  // Writes history only: the resource's own rel_path stays as add() stored it.
  void moved(const std::string& resource_id, const std::string& from, const std::string& to,
             const std::string& moved_at, const std::optional<std::string>& reason = std::nullopt) {
    exec("INSERT INTO path_history (resource_id, from_rel_path, to_rel_path, moved_by, reason, moved_at) "
         "VALUES (?1, ?2, ?3, 'ai', ?4, ?5)",
         {sqlite::param(resource_id), sqlite::param(from), sqlite::param(to), sqlite::param(reason),
          sqlite::param(moved_at)});
  }

  // Gives -1 both when the query fails and when it yields no value, so neither is mistaken for a
  // real count of 0. Only the failure also marks the test as failed.
  int64_t count(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = conn_->query_int(sql, params);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? r->value_or(-1) : -1;
  }

  // An empty result alone does not tell a failed query from a missing value; the failure shows up
  // as a recorded test failure.
  std::optional<std::string> text(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = conn_->query_text(sql, params);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : std::nullopt;
  }

 private:
  std::unique_ptr<sqlite::Connection> conn_;
};

}  // namespace kw::query::testing
