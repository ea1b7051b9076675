/*
 * Brings a JSON tree of workspaces and nested nodes into a profile, as index rows, manifest files
 * and copied blobs. The whole source is read, parsed and checked before the first write, so
 * malformed input changes nothing. An Importer then takes each workspace in turn: it adds the
 * workspace, walks the nodes with a stack, and writes each node's manifest, its rows and its blob
 * in that order. All rows share one transaction, while files are written directly and are not part
 * of it. The source file is renamed after the commit, and one report gathers the counts and
 * warnings along the way.
 */
#include "index/legacy_import.h"

#include <unistd.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/time.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/files.h"
#include "store/workspaces.h"

namespace kw::legacy {

namespace {

namespace fs = std::filesystem;
using Kind = LegacyMigrationError::Kind;

LegacyMigrationError failure(Kind kind, std::string detail) { return {kind, std::move(detail)}; }
LegacyMigrationError io_failure(const std::error_code& ec) { return failure(Kind::Io, ec.message()); }
LegacyMigrationError sql_failure(const sqlite::Error& e) { return failure(Kind::Sqlite, e.message); }

// The error_code overload does not throw: a path that cannot be examined, such as one below an
// unreadable folder, counts as absent. Symlinks are followed, so a dangling one is absent too.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Decodes each sequence to its code point and then checks the value. For C3 A9 the lead byte gives
// length 2 and leaves 0x03; the second byte adds 0x29, so cp is (0x03 << 6) | 0x29 = 0xE9, which
// passes. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or a lead of
    // 0xF8 and above.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes before the inner loop, which reads s[i + k] without a bounds check of
    // its own.
    if (len == 0 || i + len > s.size()) return false;
    // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A value that would fit a shorter form is refused: C0 80 decodes to 0, which is below 0x80.
    // The next line also refuses surrogates and values past the Unicode limit.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

LegacyResult<std::string> read_source(const fs::path& source) {
  std::string text;
  // A nonzero error code is the failure branch here; success falls through to the encoding check.
  if (auto ec = read_regular_file(source, text)) return err(io_failure(ec));
  if (!is_valid_utf8(text)) return err(failure(Kind::Io, "stream did not contain valid UTF-8"));
  return text;
}

// One entry name inside its base folder: not empty, not "." or "..", and
// holding no separator or NUL (so never absolute either).
bool is_safe_name(std::string_view s) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
  // would end.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A relative path below its base folder whose every "/" part is a safe name.
bool is_safe_relative_path(std::string_view s) {
  // Splits at each "/" and tests the parts one by one. "a/b.txt" passes; "a/../b" fails at its
  // second part, and "/a", "a//b" and "a/" fail because each yields an empty part.
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    // When no slash is left, npos is passed as the count, so substr takes the rest of the string.
    if (!is_safe_name(s.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Sizes land in a signed 64-bit column; a larger value would wrap.
LegacyResult<bool> check_sizes(const std::vector<LegacyWorkspace>& workspaces) {
  // The stack holds pointers into the parsed tree, so the tree must not change during the walk.
  // Using a vector instead of recursion keeps call depth constant however deep the nodes nest.
  std::vector<const LegacyNode*> stack;
  for (const auto& w : workspaces) {
    for (const auto& n : w.children) stack.push_back(&n);
  }
  while (!stack.empty()) {
    const LegacyNode* n = stack.back();
    stack.pop_back();
    // 9223372036854775807 is the largest size accepted. The later casts to int64_t in
    // resource_manifest and insert_rows rely on this check having run; a node without a size
    // passes.
    if (n->raw_size_bytes && *n->raw_size_bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return err(failure(Kind::InvalidJson,
                         fmt::format("rawSizeBytes {} of resource {} is above the signed 64-bit range",
                                     *n->raw_size_bytes, json::debug_quote(n->id))));
    }
    if (n->children) {
      for (const auto& c : *n->children) stack.push_back(&c);
    }
  }
  return true;
}

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// Creates the parent folders first, since each manifest may sit in a folder that does not exist
// yet. A folder that is already there is no error.
LegacyResult<bool> write_manifest(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(io_failure(ec));
  if (auto written = store::write_file(path, text)) return err(io_failure(written));
  return true;
}

// The SQL must take the id as ?1 and return an integer in its first column. A statement that
// yields no row counts as 0.
LegacyResult<int64_t> count_rows(sqlite::Connection& db, std::string_view sql, std::string_view id) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return err(sql_failure(stmt.error()));
  if (auto bound = stmt->bind_all({sqlite::param(id)}); !bound) return err(sql_failure(bound.error()));
  auto row = stmt->step();
  if (!row) return err(sql_failure(row.error()));
  return *row ? stmt->get_int(0) : 0;
}

LegacyResult<bool> run(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Param>& params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return err(sql_failure(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return err(sql_failure(bound.error()));
  if (auto done = stmt->run(); !done) return err(sql_failure(done.error()));
  return true;
}

// Holds references, not copies, so the connection, both paths and the report must outlive it. The
// transaction belongs to the caller: nothing here begins or commits one.
class Importer {
 public:
  Importer(sqlite::Connection& db, const fs::path& profile_dir, const fs::path& legacy_root,
           LegacyMigrationReport& report)
      : db_(db), profile_dir_(profile_dir), legacy_root_(legacy_root), report_(report) {}

  LegacyResult<bool> import_workspace(const LegacyWorkspace& w) {
    // The id becomes a folder name under both the profile and the old root, so it is tested before
    // any path is built. An unsafe id drops the workspace with its whole tree, yet returns true so
    // that the others still go in.
    if (!is_safe_name(w.id)) {
      report_.warnings.push_back(fmt::format("workspace {} skipped: its id is not a safe folder name", json::debug_quote(w.id)));
      return true;
    }
    auto existing = count_rows(db_, "SELECT COUNT(*) FROM workspaces WHERE id = ?1", w.id);
    if (!existing) return err(std::move(existing).error());
    if (*existing > 0) {
      ++report_.workspaces_skipped;
    } else if (auto inserted = insert_workspace(w); !inserted) {
      return inserted;
    }
    // The nodes are walked even when the workspace was already there, so resources new to it are
    // still added. Its existing row and manifest stay as they are.
    return walk_nodes(w);
  }

 private:
  // While an entry waits on the stack, names holds its ancestors' names from the root down; its
  // own name is appended when it is popped. The node pointer refers to the parsed tree.
  struct Entry {
    std::vector<std::string> names;
    std::optional<std::string> parent_id;
    const LegacyNode* node;
  };

  LegacyResult<bool> insert_workspace(const LegacyWorkspace& w) {
    // One timestamp serves the manifest and both time columns of the row, so they agree.
    std::string now = now_rfc3339();
    std::string section = w.section.value_or(store::section_for_type(w.type));
    store::WorkspaceManifest manifest{w.description.value_or(""), w.icon.value_or(""), w.id, w.name, section,
                                      w.star.value_or(false), w.type, now};
    // The manifest goes first, so a failed write returns before the row is inserted.
    auto written = write_manifest(store::workspace_path(profile_dir_, w.id, store::kWorkspaceManifestPath),
                                  store::workspace_manifest_text(manifest));
    if (!written) return written;
    ++report_.manifests_written;
    auto inserted = run(db_,
                        "INSERT INTO workspaces (id, name, type, icon, description, section, star, manifest_path, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
                        {sqlite::param(w.id), sqlite::param(w.name), sqlite::param(w.type),
                         sqlite::param(w.icon.value_or("")), sqlite::param(w.description.value_or("")),
                         sqlite::param(section), sqlite::param(w.star.value_or(false)),
                         sqlite::param(store::kWorkspaceManifestPath), sqlite::param(now)});
    if (!inserted) return inserted;
    ++report_.workspaces_inserted;
    return true;
  }

  // Depth first with an explicit stack: a node before its children, and
  // among siblings the last one first.
  LegacyResult<bool> walk_nodes(const LegacyWorkspace& w) {
    std::vector<Entry> stack;
    // Top-level nodes start with no names and no parent id.
    for (const auto& n : w.children) stack.push_back(Entry{{}, std::nullopt, &n});
    while (!stack.empty()) {
      Entry e = std::move(stack.back());
      stack.pop_back();
      e.names.push_back(e.node->name);
      // Skipping here, before the children are pushed, leaves out the whole subtree; siblings
      // already on the stack are still handled.
      if (auto unsafe = unsafe_part(*e.node)) {
        report_.warnings.push_back(fmt::format("resource {} skipped with its children: {}", json::debug_quote(e.node->id), *unsafe));
        continue;
      }
      auto inserted = import_legacy_node(w, *e.node, e.parent_id, e.names);
      if (!inserted) return err(std::move(inserted).error());
      // A node whose id was taken counts as skipped, but its children are still visited below.
      ++(*inserted ? report_.resources_inserted : report_.resources_skipped);
      if (!e.node->children) continue;
      // Each child gets its own copy of the path so far. For a node A with children B and C, C is
      // popped first and its names become A, C. By then A's id has a row, new or earlier, so the
      // child's parent_id refers to an existing resource.
      for (const auto& c : *e.node->children) stack.push_back(Entry{e.names, e.node->id, &c});
    }
    return true;
  }

  // Tests the two values that reach a file path unchanged. The node's name is not tested, because
  // it enters a path only through store::sanitize_file_name; in rel_path it is stored as text.
  static std::optional<std::string> unsafe_part(const LegacyNode& n) {
    if (!is_safe_name(n.id)) return std::string("its id is not a safe folder name");
    if (n.storage_path && !is_safe_relative_path(*n.storage_path)) {
      return fmt::format("storagePath {} leads outside its workspace folder", json::debug_quote(*n.storage_path));
    }
    return std::nullopt;
  }

  // A path given by the source wins. Otherwise a "file" node gets one built from its id and
  // cleaned name, and other types get none. The format puts no separator between store::kBlobsDir
  // and the id.
  static std::optional<std::string> storage_path_of(const LegacyNode& n) {
    if (n.storage_path) return n.storage_path;
    if (n.type == "file") return fmt::format("{}{}/{}", store::kBlobsDir, n.id, store::sanitize_file_name(n.name));
    return std::nullopt;
  }

  static std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    return fmt::format("{}", fmt::join(parts, sep));
  }

  // The fallbacks "none", "plain" and "internal" are repeated in insert_rows; change them together
  // or the manifest and the row will disagree. sha256 and storage_path are recorded in the
  // manifest but not in the row. Missing tags become an empty array here, whereas the row's
  // tags_json gets an empty optional.
  json::Object resource_manifest(const LegacyWorkspace& w, const LegacyNode& n, const std::optional<std::string>& parent_id,
                                 const std::string& resource_kind, const std::string& rel_path,
                                 const std::optional<std::string>& storage_path, const std::string& updated_at) const {
    json::Array tags;
    if (n.tags) {
      for (const auto& t : *n.tags) tags.emplace_back(t);
    }
    json::Object ai, security, m;
    ai.set("state", n.ai_state.value_or("none"));
    security.set("state", n.security_state.value_or("plain"));
    m.set("ai", json::Value(std::move(ai)));
    m.set("extension", opt_text(n.extension));
    m.set("id", n.id);
    m.set("kind", n.type);
    m.set("mime_type", opt_text(n.mime_type));
    m.set("name", n.name);
    m.set("parent_id", opt_text(parent_id));
    m.set("rel_path", rel_path);
    m.set("resource_kind", resource_kind);
    m.set("security", json::Value(std::move(security)));
    m.set("sensitivity", n.sensitivity.value_or("internal"));
    m.set("sha256", opt_text(n.sha256));
    m.set("size", n.raw_size_bytes ? json::Value(static_cast<int64_t>(*n.raw_size_bytes)) : json::Value());
    m.set("storage_path", opt_text(storage_path));
    m.set("tags", json::Value(std::move(tags)));
    m.set("updated_at", updated_at);
    m.set("workspace_id", w.id);
    return m;
  }

  LegacyResult<bool> insert_rows(const LegacyWorkspace& w, const LegacyNode& n, const std::optional<std::string>& parent_id,
                                 const std::string& resource_kind, const std::string& rel_path,
                                 const std::string& updated_at, const std::string& manifest_path) {
    // The count comes from the source tree because the children's own rows are inserted later in
    // the walk.
    size_t child_count = n.children ? n.children->size() : 0;
    std::optional<std::string> tags_json;
    if (n.tags) tags_json = records::to_json_text(*n.tags);
    std::optional<int64_t> size;
    if (n.raw_size_bytes) size = static_cast<int64_t>(*n.raw_size_bytes);
    // ?16 fills both created_at and updated_at, as the source's updated_at is the one time passed
    // in. The creator 'user', the empty classification and manifest version 1 are fixed in the
    // SQL.
    auto row = run(db_,
                   "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, mime_type, size_bytes, "
                   "rel_path, has_children, child_count, ai_state, ai_created_by, classification_domain, security_state, "
                   "sensitivity, tags_json, created_at, updated_at, manifest_path, manifest_version) VALUES (?1, ?2, ?3, "
                   "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'user', NULL, ?13, ?14, ?15, ?16, ?16, ?17, 1)",
                   {sqlite::param(n.id), sqlite::param(w.id), sqlite::param(parent_id), sqlite::param(n.type),
                    sqlite::param(resource_kind), sqlite::param(n.name), sqlite::param(n.mime_type),
                    sqlite::param(size), sqlite::param(rel_path), sqlite::param(child_count > 0),
                    sqlite::param(static_cast<int64_t>(child_count)), sqlite::param(n.ai_state.value_or("none")),
                    sqlite::param(n.security_state.value_or("plain")), sqlite::param(n.sensitivity.value_or("internal")),
                    sqlite::param(tags_json), sqlite::param(updated_at), sqlite::param(manifest_path)});
    if (!row) return row;
    std::string fts_tags = n.tags ? joined(*n.tags, " ") : std::string();
    // Must follow the insert above: the subquery reads that row's rowid so that the full-text row
    // shares it, a pairing that init_schema checks. Tags are joined with spaces, so "red" and
    // "big" are stored as "red big".
    return run(db_,
               "INSERT INTO resources_fts(rowid, resource_id, name, rel_path, tags, description, summary) "
               "VALUES ((SELECT rowid FROM resources WHERE id = ?1), ?1, ?2, ?3, ?4, '', '')",
               {sqlite::param(n.id), sqlite::param(n.name), sqlite::param(rel_path), sqlite::param(fts_tags)});
  }

  LegacyResult<bool> copy_blob(const LegacyWorkspace& w, const LegacyNode& n, const std::string& storage_path) {
    fs::path from = legacy_root_ / w.id / storage_path;
    // An absent blob is a warning, not a failure: the resource keeps its row and manifest, and the
    // import goes on.
    if (!entry_exists(from)) {
      ++report_.blobs_missing;
      report_.warnings.push_back(fmt::format("blob missing for resource {}: {}", n.id, from.string()));
      return true;
    }
    fs::path to = store::workspace_path(profile_dir_, w.id, storage_path);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    // The copy is attempted only if the folders could be made; either error then leaves through
    // the same test.
    if (!ec) ec = store::copy_file_whole(from, to, true);
    if (ec) return err(io_failure(ec));
    ++report_.blobs_copied;
    return true;
  }

  // True when the node was inserted, false when its id was already taken.
  LegacyResult<bool> import_legacy_node(const LegacyWorkspace& w, const LegacyNode& n,
                                        const std::optional<std::string>& parent_id,
                                        const std::vector<std::string>& names) {
    // The lookup is by id alone, so an id used in another workspace also counts as taken. A
    // duplicate within the source finds the row inserted earlier in the same transaction, and the
    // first one visited wins.
    auto existing = count_rows(db_, "SELECT COUNT(*) FROM resources WHERE id = ?1", n.id);
    if (!existing) return err(std::move(existing).error());
    if (*existing > 0) return false;
    std::string resource_kind = n.resource_kind.value_or(store::classify_resource_kind(n.type, n.name, n.mime_type));
    // Without a rel_path in the source, the names from the root are joined: "Docs" and "a.txt"
    // give "Docs/a.txt".
    std::string rel_path = n.rel_path.value_or(joined(names, "/"));
    auto storage_path = storage_path_of(n);
    std::string manifest_path = store::manifest_rel_path(n.id);
    // Settled once, so the manifest and the row carry the same time even when it falls back to the
    // clock.
    std::string updated_at = n.updated_at.value_or(now_rfc3339());
    auto manifest = resource_manifest(w, n, parent_id, resource_kind, rel_path, storage_path, updated_at);
    auto written = write_manifest(store::workspace_path(profile_dir_, w.id, manifest_path),
                                  json::to_pretty_text(json::Value(std::move(manifest))));
    if (!written) return written;
    ++report_.manifests_written;
    auto inserted = insert_rows(w, n, parent_id, resource_kind, rel_path, updated_at, manifest_path);
    if (!inserted) return inserted;
    // A node of another type may carry a storage_path; it is kept in the manifest, but nothing is
    // copied.
    if (n.type == "file" && storage_path) {
      if (auto copied = copy_blob(w, n, *storage_path); !copied) return copied;
    }
    return true;
  }

  sqlite::Connection& db_;
  const fs::path& profile_dir_;
  const fs::path& legacy_root_;
  LegacyMigrationReport& report_;
};

// The old blobs lie beside the source: "/data/state.json" gives "/data/workspaces". A bare file
// name gives a path relative to the current folder.
fs::path legacy_workspaces_root(const fs::path& source) {
  return source.has_parent_path() ? source.parent_path() / "workspaces" : fs::path("workspaces");
}

LegacyResult<bool> rename_source(const fs::path& source, LegacyMigrationReport& report) {
  fs::path target = source;
  target.replace_filename("state.json.legacy");
  // The check is needed because a rename on this platform replaces an existing file. If the target
  // is there, the source keeps its name, legacy_renamed_to is not set, and the call still
  // succeeds.
  if (entry_exists(target)) {
    report.warnings.push_back(target.string() + " already exists; not overwriting source state.json");
    return true;
  }
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) return err(io_failure(ec));
  report.legacy_renamed_to = target.string();
  return true;
}

}  // namespace

std::string LegacyMigrationError::text() const {
  switch (kind) {
    case Kind::NotFound: return "legacy state.json not found at " + detail;
    case Kind::InvalidJson: return "invalid legacy state.json: " + detail;
    case Kind::Io: return "io: " + detail;
    case Kind::Sqlite: return "sqlite: " + detail;
    case Kind::Json: return "json: " + detail;
    case Kind::Db: return "db: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators.
  return detail;
}

fs::path default_legacy_source() {
  std::error_code ec;
  // The path is taken from the running executable, so it does not depend on the working directory
  // unless the link cannot be read. A program at /opt/app/build/bin/tool resolves to
  // /opt/app/backend/data/state.json; the ".." parts are left in the returned path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path base = ec ? fs::current_path(ec) : exe.parent_path();
  return base / ".." / ".." / "backend" / "data" / "state.json";
}

LegacyResult<LegacyMigrationReport> migrate_legacy_state(sqlite::Connection& db, const fs::path& source,
                                                         const fs::path& profile_dir) {
  if (!entry_exists(source)) return err(failure(Kind::NotFound, source.string()));
  auto text = read_source(source);
  if (!text) return err(std::move(text).error());
  // The old tree's writer put free-form values beside the known keys;
  // only the tree itself is held to the nesting limit.
  auto workspaces = records::from_json_text<std::vector<LegacyWorkspace>>(*text, json::SkippedNesting::Free);
  if (!workspaces) return err(failure(Kind::InvalidJson, workspaces.error().text()));
  // Must stay ahead of the import, which narrows sizes without checking them again.
  if (auto sizes = check_sizes(*workspaces); !sizes) return err(std::move(sizes).error());

  LegacyMigrationReport report;
  report.source_path = source.string();
  auto existing = db.query_int("SELECT COUNT(*) FROM workspaces");
  if (!existing) return err(sql_failure(existing.error()));
  // Counted before any insert, so it tells whether the profile held workspaces before this run. It
  // is reported only and does not stop the import.
  report.already_migrated = existing->value_or(0) > 0;

  // One transaction spans all workspaces, so an error in a later one returns before the rows of
  // the earlier ones are committed.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(sql_failure(tx.error()));
  fs::path legacy_root = legacy_workspaces_root(source);
  Importer importer(db, profile_dir, legacy_root, report);
  for (const auto& w : *workspaces) {
    if (auto imported = importer.import_workspace(w); !imported) return err(std::move(imported).error());
  }
  if (auto committed = tx->commit(); !committed) return err(sql_failure(committed.error()));
  // Comes after the commit, so the source still has its own name if the import fails and can be
  // read again. An error from the rename itself is returned when the rows are already stored.
  if (auto renamed = rename_source(source, report); !renamed) return err(std::move(renamed).error());
  return report;
}

}  // namespace kw::legacy
