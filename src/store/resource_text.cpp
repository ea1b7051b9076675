/*
 * Reads and replaces the text of stored files and keeps the size and time in their rows in step
 * with the disk. A row is found by resource and workspace id together, and the file's path is
 * worked out from the id and the name. A write goes to a temporary file beside the target;
 * stamp_row_and_rename then changes the row and puts the file in place, in that order. Rereading
 * runs the other way, from the file's size and modification time to the row. The archival JSON
 * lives in the row alone and touches no file.
 */
#include "store/resource_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "common/file_read.h"
#include "common/sha256.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "store/files.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

std::string not_found(const std::string& workspace_id, const std::string& resource_id) {
  return fmt::format("resource not found: workspace={}, id={}", workspace_id, resource_id);
}

std::string poisoned(const std::string& cause) { return "db lock poisoned: " + cause; }

// The row's size and time as they stand, to put back when a write cannot
// be completed.
sqlite::Res<std::pair<std::optional<int64_t>, std::optional<std::string>>> read_size_and_time(
    sqlite::Connection& db, const std::string& resource_id, const std::string& workspace_id) {
  auto s = db.prepare_cached("SELECT size_bytes, updated_at FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!s) return err(s.error());
  if (auto b = s->bind_all({resource_id, workspace_id}); !b) return err(b.error());
  auto step = s->step();
  if (!step) return err(step.error());
  // A missing row is no error here: both values stay empty, just as for a row that holds NULL in
  // both.
  std::pair<std::optional<int64_t>, std::optional<std::string>> facts;
  if (*step) facts = {s->get_opt_int(0), s->get_opt_text(1)};
  s->reset();
  return facts;
}

// Whether the stored file still holds the text whose digest the writer
// expects; the digest is read under the database lock, which every write
// holds, so no write comes between the comparison and the replacement.
Result<bool, std::string> still_holds(const fs::path& path, const std::string& expected_sha256) {
  auto digest = file_sha256(path);
  // A missing file counts as holding no bytes. This agrees with read_resource_text, which answers
  // empty text for a resource that has neither a file nor a size yet, so the digest of that answer
  // lets the first write through.
  if (!digest && digest.error() == std::errc::no_such_file_or_directory) return expected_sha256 == hex_lower(Sha256().finish());
  // Other read failures are errors, not a mismatch, so the writer is not told that the text
  // changed when it could not be compared.
  if (!digest) return err(fmt::format("read {} failed: {}", path.string(), digest.error().message()));
  return *digest == expected_sha256;
}

}  // namespace

// An UPDATE that matches no row succeeds too, so the caller has to have found the row beforehand.
sqlite::Done update_size_and_time(sqlite::Connection& db, int64_t size, const std::string& time,
                                  const std::string& resource_id, const std::string& workspace_id) {
  auto r = db.execute("UPDATE resources SET size_bytes = ?1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4",
                      {size, time, resource_id, workspace_id});
  if (!r) return err(r.error());
  return {};
}

// Fractions of a second are dropped. A modification time before 1970 is negative, and the current
// time stands in for it.
std::string modification_time_text(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return now_utc_seconds();
  return utc_seconds(SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)));
}

// Takes charge of `temp`, which is either renamed or removed. It must lie on the same file system
// as `target`, because a rename does not cross from one to another. The error's type tells the
// halves apart: a sqlite::Error means the row could not be read or stamped, a std::error_code that
// the rename failed.
Result<void, StampedRenameError> stamp_row_and_rename(sqlite::Connection& db, const std::string& resource_id,
                                                      const std::string& workspace_id, int64_t size,
                                                      const std::string& time, const fs::path& temp,
                                                      const fs::path& target, const std::function<void()>& after_stamp) {
  auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  // This has to come before the stamp, which overwrites the former values.
  auto before = read_size_and_time(db, resource_id, workspace_id);
  if (!before) {
    remove_temp();
    return err(std::move(before).error());
  }
  // The row goes first because it can be put back. If the file were renamed first and the UPDATE
  // then failed, the new text would stand under the old size and the old text would be gone.
  if (auto u = update_size_and_time(db, size, time, resource_id, workspace_id); !u) {
    remove_temp();
    return err(std::move(u).error());
  }
  // At this moment the row describes `temp` while `target` still holds the old text.
  if (after_stamp) after_stamp();
  std::error_code ec;
  // The rename replaces the target in one step, so a reader finds the old text or the new, not a
  // part of either.
  fs::rename(temp, target, ec);
  if (ec) {
    remove_temp();
    // The file that stayed is the one the former size and time describe.
    (void)db.execute("UPDATE resources SET size_bytes = ?1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4",
                     {sqlite::param(before->first), sqlite::param(before->second), resource_id, workspace_id});
    return err(ec);
  }
  return {};
}

Result<ResourceBlob, std::string> lookup_resource_blob(sqlite::Connection& db, const fs::path& profile_dir,
                                                       const std::string& workspace_id, const std::string& resource_id) {
  // A failed query is answered as not found too, as is a row without a kind or a name.
  auto s = db.prepare_cached(
      "SELECT kind, name, rel_path, size_bytes FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!s || !s->bind_all({resource_id, workspace_id})) return err(not_found(workspace_id, resource_id));
  auto step = s->step();
  if (!step || !*step || s->is_null(0) || s->is_null(1)) return err(not_found(workspace_id, resource_id));
  // A NULL rel_path falls back to the name. The functions here use rel_path in their messages
  // only; the file is located by id and name.
  ResourceBlob blob{s->get_text(0), s->get_text(1), s->is_null(2) ? s->get_text(1) : s->get_text(2), {},
                    s->get_opt_int(3)};
  s->reset();
  blob.path = resolve_blob_path(profile_dir, workspace_id, resource_id, blob.name);
  return blob;
}

Result<std::string, std::string> read_resource_text(shell::AppHandle& app, AppState& state,
                                                    const std::string& workspace_id, const std::string& resource_id) {
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto& conn = session->db();
  const fs::path& profile = session->profile_dir;
  auto blob = lookup_resource_blob(conn, profile, workspace_id, resource_id);
  if (!blob) return err(std::move(blob).error());
  if (blob->kind != "file") return err("read_resource_text: only file kind supported, got " + blob->kind);
  struct stat st {};
  if (::stat(blob->path.c_str(), &st) != 0) {
    // Only a row without a size may lack its file, and it reads as empty text. A stored size of 0
    // is still a size, so a missing file is then an error, just as with 120.
    if (errno == ENOENT && !blob->size_bytes) return std::string();
    return err(fmt::format("read_resource_text: blob file not found at {}", blob->rel_path));
  }
  auto size = static_cast<uint64_t>(st.st_size);
  // Judged from the stat, before the file is loaded into memory. A file of exactly the limit
  // passes.
  if (size > kTextLimitBytes)
    return err(fmt::format("file too large: {} bytes > {} bytes limit", size, kTextLimitBytes));
  std::string text;
  if (auto ec = read_regular_file(blob->path, text))
    return err(fmt::format("read {} as UTF-8 failed: {}", blob->rel_path, ec.message()));
  // Refused rather than repaired: altered text handed out here could later be saved over the
  // original bytes.
  if (!is_valid_utf8(text))
    return err(fmt::format("read {} as UTF-8 failed: {}", blob->rel_path, "stream did not contain valid UTF-8"));
  return text;
}

Result<ResourceFileStat, std::string> write_resource_text(shell::AppHandle& app, AppState& state,
                                                          const std::string& workspace_id,
                                                          const std::string& resource_id, const std::string& content,
                                                          const std::optional<std::string>& expected_sha256) {
  // Counts bytes, not characters: "héllo" counts as 6. The limit is the one read_resource_text
  // applies, so a text accepted here is not too large to read back.
  if (content.size() > kTextLimitBytes)
    return err(fmt::format("content too large: {} bytes > {} bytes limit", content.size(), kTextLimitBytes));
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto& conn = session->db();
  const fs::path& profile = session->profile_dir;
  auto blob = lookup_resource_blob(conn, profile, workspace_id, resource_id);
  if (!blob) return err(std::move(blob).error());
  if (blob->kind != "file") return err("write_resource_text: only file kind supported, got " + blob->kind);
  // Without a digest the write replaces whatever is stored. With one, a mismatch returns before
  // the folder, the temporary file or the row is touched.
  if (expected_sha256) {
    auto same = still_holds(blob->path, *expected_sha256);
    if (!same) return err(std::move(same).error());
    if (!*same) return err(std::string(kChangedSinceReadText));
  }
  std::error_code ec;
  // The temporary file is written beside the target, so the folder has to exist before it, also on
  // a resource's first write.
  fs::create_directories(blob->path.parent_path(), ec);
  if (ec) return err(fmt::format("mkdir parent of {} failed: {}", blob->rel_path, ec.message()));
  // One reading of the clock serves the row, the temporary file's name and the answer, so they
  // agree even when the write runs into the next second.
  std::string time = now_utc_seconds();
  auto size = static_cast<int64_t>(content.size());
  auto temp = write_temp_sibling(blob->path, content, file_name_stamp(time));
  if (!temp) return err(fmt::format("write {} failed: {}", blob->rel_path, temp.error().message()));
  if (auto put = stamp_row_and_rename(conn, resource_id, workspace_id, size, time, *temp, blob->path); !put) {
    if (auto* db_error = std::get_if<sqlite::Error>(&put.error()))
      return err("UPDATE resources failed: " + db_error->message);
    return err(fmt::format("write {} failed: {}", blob->rel_path, std::get<std::error_code>(put.error()).message()));
  }
  // The last field is true even when the new text equals the old, since the two are not compared
  // and the row's time is stamped anyway.
  return ResourceFileStat{resource_id, size, time, true};
}

Result<ResourceFileStat, std::string> reread_resource_metadata(shell::AppHandle& app, AppState& state,
                                                               const std::string& workspace_id,
                                                               const std::string& resource_id) {
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  return reread_resource_metadata_in(session->db(), session->profile_dir, workspace_id, resource_id);
}

// Works on a connection and folder the caller already has; reread_resource_metadata opens a
// session and hands both over.
Result<ResourceFileStat, std::string> reread_resource_metadata_in(sqlite::Connection& conn, const fs::path& profile,
                                                                  const std::string& workspace_id,
                                                                  const std::string& resource_id) {
  auto s = conn.prepare_cached("SELECT kind, name, size_bytes, updated_at FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!s || !s->bind_all({resource_id, workspace_id})) return err(not_found(workspace_id, resource_id));
  auto step = s->step();
  // A NULL size is let through, unlike a NULL kind, name or time; it counts as a difference below,
  // so the row gets its size.
  if (!step || !*step || s->is_null(0) || s->is_null(1) || s->is_null(3)) return err(not_found(workspace_id, resource_id));
  std::string kind = s->get_text(0), name = s->get_text(1), updated_at = s->get_text(3);
  std::optional<int64_t> stored_size = s->get_opt_int(2);
  s->reset();
  if (kind != "file") return err("reread_resource_metadata: only file kind supported, got " + kind);
  fs::path path = resolve_blob_path(profile, workspace_id, resource_id, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("blob file missing on disk: " + name);
  auto size = static_cast<int64_t>(st.st_size);
  std::string time = modification_time_text(st);
  // Both values must agree. With 120 bytes and 10:00:00 stored, a file of 120 bytes modified at
  // 10:00:05 counts as changed, and size and time are both written. When they agree, the row is
  // left alone and the answer's last field is false.
  bool same = stored_size && *stored_size == size && updated_at == time;
  if (!same) {
    if (auto u = update_size_and_time(conn, size, time, resource_id, workspace_id); !u)
      return err("UPDATE resources failed: " + u.error().message);
  }
  return ResourceFileStat{resource_id, size, time, !same};
}

Result<ArchivalJsonResult, std::string> set_resource_archival_json(AppState& state, const std::string& workspace_id,
                                                                   const std::string& resource_id,
                                                                   const std::string& archival_json) {
  // Takes the lock directly instead of opening a profile session, as no path in the profile is
  // needed.
  auto db = state.db.lock();
  if (!db) return err(poisoned(db.error()));
  auto& conn = ***db;
  // Counted first, because an UPDATE that matches no row succeeds and would pass for a stored
  // value.
  auto n = conn.query_int("SELECT COUNT(*) FROM resources WHERE id = ?1 AND workspace_id = ?2", {resource_id, workspace_id});
  if (!n) return err("SELECT resources failed: " + n.error().message);
  if (n->value_or(0) == 0) return err(fmt::format("resource not found: ws={}, res={}", workspace_id, resource_id));
  // Blank text clears the column: the value stays empty and is bound as NULL, whatever the text's
  // length. Other text is measured and stored as given, with any white space around it.
  std::optional<std::string> value;
  if (!trim_white_space(archival_json).empty()) {
    if (archival_json.size() > kArchivalLimitBytes)
      return err(fmt::format("archival_json too large: {} bytes > 65536 bytes limit", archival_json.size()));
    value = archival_json;
  }
  auto u = conn.execute("UPDATE resources SET archival_json = ?1 WHERE id = ?2 AND workspace_id = ?3",
                        {sqlite::param(value), resource_id, workspace_id});
  if (!u) return err("UPDATE resources.archival_json failed: " + u.error().message);
  return ArchivalJsonResult{resource_id, value};
}

}  // namespace kw::store
