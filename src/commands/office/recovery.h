// The backups beside an office document: listing them and putting one back
// over the stored file, after a snapshot of what is there now. A backup is a
// file of the document's folder named after the document's stem as it is now
// (store::derived_tail with the backup marker; backups are renamed with the
// document), never a temporary file: backups are only ever placed whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/app_state.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::office {

struct BackupEntry {
  std::string file_name;
  uint64_t size_bytes = 0;
  std::string modified_at;

  static constexpr std::string_view record_name = "BackupEntry";
  static auto fields() {
    using records::field;
    return std::tuple{field("fileName", &BackupEntry::file_name), field("sizeBytes", &BackupEntry::size_bytes),
                      field("modifiedAt", &BackupEntry::modified_at)};
  }
};

struct BackupList {
  std::string original_file_name;
  std::vector<BackupEntry> backups;

  static constexpr std::string_view record_name = "BackupList";
  static auto fields() {
    using records::field;
    return std::tuple{field("originalFileName", &BackupList::original_file_name),
                      field("backups", &BackupList::backups)};
  }
};

struct RestoreBackupParams {
  std::string workspace_id;
  std::string resource_id;
  std::string backup_file_name;

  static constexpr std::string_view record_name = "RestoreBackupParams";
  static auto fields() {
    using records::field;
    using P = RestoreBackupParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("resourceId", &P::resource_id),
                      field("backupFileName", &P::backup_file_name)};
  }
};

struct RestoreBackupResult {
  bool restored = true;
  std::optional<std::string> pre_restore_snapshot;
  uint64_t bytes_restored = 0;

  static constexpr std::string_view record_name = "RestoreBackupResult";
  static auto fields() {
    using records::field;
    using R = RestoreBackupResult;
    return std::tuple{field("restored", &R::restored), field("preRestoreSnapshot", &R::pre_restore_snapshot),
                      field("bytesRestored", &R::bytes_restored)};
  }
};

Result<BackupList, std::string> recovery_list_backups(shell::AppHandle& app, AppState& state,
                                                      const std::string& workspace_id,
                                                      const std::string& resource_id);

Result<RestoreBackupResult, std::string> recovery_restore_backup(shell::AppHandle& app, AppState& state,
                                                                 const RestoreBackupParams& params);

}  // namespace kw::office
