/*
 * Creates, updates, deletes and loads workspaces, each of which is a database row plus a folder
 * holding a manifest file. The writing functions check their input first, commit the row changes
 * in one transaction, and only then touch the disk. The database therefore decides the outcome: a
 * manifest that cannot be written or a folder that cannot be removed is reported on stderr, and
 * the call still succeeds. Deletion also keeps a journal across both stages, since its folder may
 * outlive its rows.
 */
#include "store/workspaces.h"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "common/time.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "store/durability.h"
#include "store/files.h"
#include "store/recovery.h"
#include "store/rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

// The comparison is exact, so "Shared" is refused. Both create and update pass through here before
// anything is written.
MutResult<void> check_type(const std::string& type) {
  if (type == "personal" || type == "shared") return {};
  return err(MutationError::validation(
      fmt::format("invalid workspace type: {} (must be 'personal' or 'shared')", type)));
}

}  // namespace

// Every type but "shared" lands in "workspaces", an unknown one too, so the caller checks the type
// first.
std::string section_for_type(std::string_view type) { return type == "shared" ? "shares" : "workspaces"; }

std::string workspace_manifest_text(const WorkspaceManifest& m) {
  return json::to_pretty_text(records::Kind<WorkspaceManifest>::to_value(m));
}

MutResult<query::WorkspaceNode> create_workspace(sqlite::Connection& db, const fs::path& profile_dir,
                                                 const CreateWorkspaceParams& p) {
  return create_workspace_with_id(db, profile_dir, "workspace-" + new_uuid_v4(), p);
}

// The id becomes a folder name under the profile, so path separators and the two dot names are
// refused. "team.v2" passes, while "a/b" fails at the slash. The loop takes unsigned char because
// isalnum is undefined for negative values.
bool is_usable_workspace_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

MutResult<query::WorkspaceNode> create_workspace_with_id(sqlite::Connection& db, const fs::path& profile_dir,
                                                         const std::string& id, const CreateWorkspaceParams& p) {
  if (!is_usable_workspace_id(id)) return err(MutationError::validation("invalid workspace id: " + id));
  // Trimmed before the test, so a name of nothing but white space is refused as empty.
  std::string name(trim_white_space(p.name));
  if (name.empty()) return err(MutationError::validation("workspace name cannot be empty"));
  if (auto t = check_type(p.type); !t) return err(std::move(t).error());
  std::string icon = p.icon.value_or("folder");
  std::string description = p.description.value_or("");
  std::string section = section_for_type(p.type);
  bool locked = p.locked.value_or(false);
  std::string time = now_rfc3339();

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  // ?9 is bound once for both created_at and updated_at, so a new row starts with the two equal.
  auto ins = run(db,
                 "INSERT INTO workspaces (id, name, type, icon, description, section, star, locked, manifest_path, "
                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?9)",
                 {id, name, p.type, icon, description, section, sqlite::param(locked), kWorkspaceManifestPath, time});
  if (!ins) return err(MutationError::sqlite(ins.error()));
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));

  // The row is committed by now, so an error from here on is printed and not returned: the caller
  // would otherwise take an existing workspace for one that was never made.
  fs::path torva = workspace_path(profile_dir, id, ".torva");
  std::error_code ec;
  fs::create_directories(torva, ec);
  if (ec) {
    fmt::print(stderr, "[create_workspace] failed to create dir {}: {}\n", torva.string(), ec.message());
  } else {
    fs::path manifest = workspace_path(profile_dir, id, kWorkspaceManifestPath);
    // The fields are given by position and nearly all are strings, so two of them exchanged would
    // still compile.
    auto text = workspace_manifest_text({description, icon, id, name, section, false, p.type, time});
    if (auto wec = write_file(manifest, text))
      fmt::print(stderr, "[create_workspace] failed to write manifest {}: {}\n", manifest.string(), wec.message());
  }
  query::WorkspaceNode node{id, name, p.type, icon, std::nullopt, locked, {}};
  // An empty description is stored as '' in the row but left unset in the node.
  if (!description.empty()) node.description = description;
  return node;
}

// Fields absent from the parameters keep their stored values: the row is read, merged with what
// was given, and written back whole. The lock, the star and the creation time are not touched.
MutResult<query::WorkspaceNode> update_workspace(sqlite::Connection& db, const fs::path& profile_dir,
                                                 const UpdateWorkspaceParams& p) {
  auto s = db.prepare_cached("SELECT name, type, icon, description, section, manifest_path FROM workspaces WHERE id = ?1");
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({p.workspace_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::workspace_not_found(p.workspace_id));
  // Each of the six columns must hold a value. A null is reported by its index counted from 0, so
  // a missing icon gives "index: 2".
  for (int col = 0; col < 6; ++col) {
    if (s->is_null(col))
      return err(MutationError::sqlite(sqlite::Error{0, fmt::format("Invalid column type Null at index: {}", col)}));
  }
  std::string stored_name = s->get_text(0), stored_type = s->get_text(1), stored_icon = s->get_text(2),
              stored_description = s->get_text(3), stored_section = s->get_text(4), manifest_path = s->get_text(5);
  // The values are copied out first, because a reset ends the row they are read from. A statement
  // left on its row would keep its read open into the transaction below.
  s->reset();

  std::string name = p.name ? std::string(trim_white_space(*p.name)) : stored_name;
  if (name.empty()) return err(MutationError::validation("workspace name cannot be empty"));
  std::string type = p.type.value_or(stored_type);
  // The stored type is checked as well, so a row holding an unknown type can be updated only by
  // giving it a valid one.
  if (auto t = check_type(type); !t) return err(std::move(t).error());
  std::string icon = p.icon.value_or(stored_icon);
  std::string description = p.description.value_or(stored_description);
  // Sharing moves a workspace to "shares", and making a shared one personal moves it back to
  // "workspaces". Any other stored section survives while the type is personal, which
  // section_for_type alone would overwrite.
  std::string section = type == "shared" ? "shares" : stored_section == "shares" ? "workspaces" : stored_section;
  std::string time = now_rfc3339();

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  auto upd = run(db,
                 "UPDATE workspaces SET name = ?2, type = ?3, icon = ?4, description = ?5, section = ?6, updated_at = ?7 "
                 "WHERE id = ?1",
                 {p.workspace_id, name, type, icon, description, section, time});
  if (!upd) return err(MutationError::sqlite(upd.error()));
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));

  fs::path manifest = workspace_path(profile_dir, p.workspace_id, manifest_path);
  std::error_code ignored;
  // The error can be ignored, since a missing folder makes the write below fail, and that is
  // reported.
  fs::create_directories(manifest.parent_path(), ignored);
  auto text = workspace_manifest_text({description, icon, p.workspace_id, name, section, false, type, time});
  if (auto wec = write_file(manifest, text))
    fmt::print(stderr, "[update_workspace] failed to write manifest {}: {}\n", manifest.string(), wec.message());
  // Read back from the database because the node carries fields, such as the lock, that were not
  // loaded above.
  return load_workspace_node(db, p.workspace_id);
}

MutResult<void> delete_workspace(sqlite::Connection& db, const fs::path& profile_dir, const std::string& workspace_id) {
  auto exists = workspace_exists(db, workspace_id);
  if (!exists) return err(MutationError::sqlite(exists.error()));
  if (!*exists) return err(MutationError::workspace_not_found(workspace_id));
  // Kept until the folder is gone (store/recovery.h).
  DeletionJournal journal(profile_dir, {workspace_id}, {});
  // Declared before the transaction, so it covers the commit. Locals are destroyed in reverse
  // order, which makes the journal the last to go.
  auto durable = DurableCommits::begin(db);
  if (!durable) return err(MutationError::sqlite(durable.error()));
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  // The order matters: the first two statements find their rows through resources, and once those
  // are deleted the subqueries would match nothing and leave orphans behind. References are
  // removed whichever side of them names the workspace.
  for (const char* sql : {
           "DELETE FROM resources_fts WHERE resource_id IN (SELECT id FROM resources WHERE workspace_id = ?1)",
           "DELETE FROM path_history WHERE resource_id IN (SELECT id FROM resources WHERE workspace_id = ?1)",
           "DELETE FROM resources WHERE workspace_id = ?1",
           "DELETE FROM cross_space_refs WHERE source_workspace_id = ?1 OR target_workspace_id = ?1",
           "DELETE FROM workspaces WHERE id = ?1",
       }) {
    if (auto r = run(db, sql, {workspace_id}); !r) return err(MutationError::sqlite(r.error()));
  }
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));

  // An id that is not one plain folder name never names a folder to remove.
  bool plain = !workspace_id.empty() && workspace_id != "." && workspace_id != ".." &&
               workspace_id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  fs::path folder = workspace_path(profile_dir, workspace_id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is still found, and remove_all
  // then removes the link and not its target. A folder already absent counts as removed.
  if (plain && fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) fmt::print(stderr, "[delete_workspace] failed to remove dir {}: {}\n", folder.string(), ec.message());
    // The rows are gone but the folder is not, so the journal has to outlast this call.
    if (ec) journal.keep();
  }
  return {};
}

// Picks the node out of the full listing, so it is built just as the listing builds it, at the
// cost of reading every workspace.
MutResult<query::WorkspaceNode> load_workspace_node(sqlite::Connection& db, const std::string& workspace_id) {
  auto all = query::list_workspaces(db);
  if (!all) {
    const auto& e = all.error();
    // Any listing error that is not SQLite's own is passed on as a Json error.
    return err(MutationError{e.kind == query::QueryError::Kind::Sqlite ? MutationError::Kind::Sqlite
                                                                       : MutationError::Kind::Json,
                             e.message});
  }
  for (auto& w : *all) {
    // w is a reference into the list, so without the move the node would be copied.
    if (w.id == workspace_id) return std::move(w);
  }
  return err(MutationError::workspace_not_found(workspace_id));
}

}  // namespace kw::store
