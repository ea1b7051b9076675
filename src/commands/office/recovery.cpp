#include "commands/office/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "commands/office/edit.h"
#include "commands/profile_guard.h"
#include "common/stop_point.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "store/files.h"
#include "store/resource_text.h"

namespace kw::office {

namespace {

namespace fs = std::filesystem;

std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

struct RecoveryFile {
  fs::path folder;
  std::string stored_name;
};

// The resource's blob folder and stored file name; whether either exists
// is not looked at.
Result<RecoveryFile, std::string> resolve_recovery_file(sqlite::Connection& db, const fs::path& profile_dir,
                                                        const std::string& workspace_id,
                                                        const std::string& resource_id) {
  auto stmt = db.prepare_cached("SELECT name FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt) return err(stmt.error().message);
  if (auto bound = stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)}); !bound) {
    return err("找不到资源: " + bound.error().message);
  }
  auto row = stmt->step();
  if (!row) return err("找不到资源: " + row.error().message);
  if (!*row) return err(std::string("找不到资源: Query returned no rows"));
  if (stmt->column_type(0) != sqlite::ColumnType::Text) {
    return err(std::string("找不到资源: Invalid column type at index: 0, name: name"));
  }
  return RecoveryFile{store::workspace_path(profile_dir, workspace_id) / ".torva" / "blobs" / resource_id,
                      store::sanitize_file_name(stmt->get_text(0))};
}

std::string stem_of(const std::string& name) { return fs::path(name).stem().string(); }

// The extension without its dot; none when absent or empty.
std::optional<std::string> extension_of(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  if (ext.size() <= 1) return std::nullopt;
  return ext.substr(1);
}

// The milliseconds a backup's name carries after its marker, and the "-n"
// that a later backup of the same millisecond gets; none for a name that
// carries no such stamp.
std::optional<std::pair<uint64_t, uint64_t>> name_stamp(std::string_view tail) {
  std::string_view rest = tail.substr(store::kBackupMarker.size());
  auto number = [&rest]() -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return v;
  };
  auto ms = number();
  if (!ms) return std::nullopt;
  uint64_t n = 0;
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    auto second = number();
    if (!second) return std::nullopt;
    n = *second;
  }
  if (!rest.empty() && !rest.starts_with('.')) return std::nullopt;
  return std::pair{*ms, n};
}

std::string modified_text(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return "";
  return utc_seconds(SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)));
}

}  // namespace

Result<BackupList, std::string> recovery_list_backups(shell::AppHandle& app, AppState& state,
                                                      const std::string& workspace_id,
                                                      const std::string& resource_id) {
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto file = resolve_recovery_file(session->db(), session->profile_dir, workspace_id, resource_id);
  if (!file) return err(std::move(file).error());
  BackupList list{file->stored_name, {}};
  std::error_code ec;
  if (!fs::is_directory(file->folder, ec)) return list;

  std::string stem = stem_of(file->stored_name);
  fs::directory_iterator it(file->folder, ec);
  if (ec) return err("read_dir 失败: " + system_text(ec));
  using Stamp = std::optional<std::pair<uint64_t, uint64_t>>;
  std::vector<std::pair<BackupEntry, Stamp>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A backup still being copied, or one whose copy a kill cut short, is
    // not one yet (derived_tail takes no temporary name); a backup is
    // copied whole or not placed, so every one listed is whole.
    auto tail = is_valid_utf8(name) ? store::derived_tail(name, stem, store::kBackupMarker) : std::nullopt;
    if (!tail || name == file->stored_name) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Stamp stamp = name_stamp(*tail);
    found.push_back({{name, static_cast<uint64_t>(st.st_size), modified_text(st)}, stamp});
  }
  // Newest first. The last-write time has whole seconds only: backups of
  // one second are told apart by the milliseconds their names carry
  // (stamped ones before the rest, which keep the folder's order).
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.modified_at != b.first.modified_at) return a.first.modified_at > b.first.modified_at;
    return a.second.has_value() && (!b.second || *a.second > *b.second);
  });
  for (auto& [entry, stamp] : found) list.backups.push_back(std::move(entry));
  return list;
}

Result<RestoreBackupResult, std::string> recovery_restore_backup(shell::AppHandle& app, AppState& state,
                                                                 const RestoreBackupParams& params) {
  const std::string& backup_name = params.backup_file_name;
  fs::path folder, current;
  commands::ProfileWork work;
  {
    auto session = commands::open_profile_session(app, state);
    if (!session) return err(std::move(session).error());
    auto file = resolve_recovery_file(session->db(), session->profile_dir, params.workspace_id, params.resource_id);
    if (!file) return err(std::move(file).error());
    if (backup_name.find_first_of("/\\") != std::string::npos || backup_name.find("..") != std::string::npos) {
      return err(std::string("backupFileName 含非法路径字符"));
    }
    std::string stem = stem_of(file->stored_name);
    if (!store::derived_tail(backup_name, stem, store::kBackupMarker) && !store::is_temp_file_name(backup_name)) {
      std::string prefix = stem + std::string(store::kBackupMarker);
      return err(fmt::format("backupFileName 必须以 `{}` 开头,当前: {}", prefix, backup_name));
    }
    if (auto ext = extension_of(file->stored_name); ext && !backup_name.ends_with("." + *ext)) {
      return err(fmt::format("backupFileName 必须以 `.{}` 结尾,当前: {}", *ext, text::excerpt(backup_name)));
    }
    folder = file->folder;
    current = folder / file->stored_name;
    work = commands::begin_profile_work(*session);
  }
  // The database lock is let go before the document's lock is taken: an
  // edit of the same document may hold that one through a DocWright run.
  auto hold = DocumentLock::acquire(current);
  auto backup = folder / backup_name;
  std::error_code ec;
  if (store::is_temp_file_name(backup_name) || !fs::is_regular_file(backup, ec))
    return err(".bak 文件不存在: " + backup_name);

  RestoreBackupResult result;
  // A restore that fails before the document is replaced changed nothing:
  // its snapshot goes (each attempt would take a document's size of a nearly
  // full disk) and the answer says the document is as it was.
  fs::path snapshot_made;
  auto unchanged = [&](std::string text) {
    std::error_code ignored;
    if (!snapshot_made.empty()) fs::remove(snapshot_made, ignored);
    return err(std::move(text) + ";文档没有改动");
  };
  if (fs::is_regular_file(current, ec)) {
    // The snapshot is the person's way back to the former content: it is
    // kept, so it appears only whole.
    auto snapshot = unused_stamped_sibling(current, store::kSnapshotMarker);
    if (auto copied = store::copy_file_whole(current, snapshot, false)) {
      return err(fmt::format("snapshot {} 失败: {}", snapshot.filename().string(), system_text(copied)));
    }
    result.pre_restore_snapshot = snapshot.filename().string();
    snapshot_made = snapshot;
  }
  // The backup's copy waits in a temporary file named after the row's new
  // time; store::stamp_row_and_rename puts it in place once the row agrees.
  std::string time = now_utc_seconds();
  auto temp = store::temp_sibling_path(current, store::file_name_stamp(time));
  auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (auto copied = store::copy_to_new_file(backup, temp)) return unchanged("restore copy 失败: " + system_text(copied));
  auto size = fs::file_size(temp, ec);
  result.bytes_restored = ec ? 0 : size;

  // The row is stamped in the profile the restore began in, whatever
  // profile is open by now.
  auto put = commands::finish_in_profile(app, state, work, [&](sqlite::Connection& db) -> Result<void, std::string> {
    auto stamped = store::stamp_row_and_rename(db, params.resource_id, params.workspace_id,
                                               static_cast<int64_t>(result.bytes_restored), time, temp, current,
                                               [] { stop_point(kStopAfterCommit); });
    if (stamped) return {};
    if (auto* db_error = std::get_if<sqlite::Error>(&stamped.error()))
      return err("restore 更新索引失败: " + db_error->message);
    return err("restore copy 失败: " + system_text(std::get<std::error_code>(stamped.error())));
  });
  if (!put) {
    remove_temp();
    if (!same_file_bytes(current, snapshot_made)) return err(std::move(put).error());
    return unchanged(std::move(put).error());
  }
  if (auto synced = store::sync_folder(folder)) return err("restore copy 失败: " + system_text(synced));
  return result;
}

}  // namespace kw::office
