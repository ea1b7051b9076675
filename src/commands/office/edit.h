// Find-and-replace in stored office documents, and what editing and
// formatting share: the look-up of a resource's stored file, backups beside
// it, the per-document lock, the text-matching rule and the road every
// change takes (look up, close, back up, query, one batch, close, restore
// when nothing took effect).
//
// Invariants:
//  1. The database lock is held only for the look-up; no DocWright run and
//     no file copy happens under it.
//  2. Every change of a document (edit, format, restore) holds that
//     document's lock from its first DocWright run to its last file copy,
//     so two changes of one document never interleave.
//  3. A backup never replaces an earlier backup: a name already taken gets
//     "-1", "-2" ... before its extension.
//  4. A document whose batch failed, or in which no change took effect, is
//     copied back from the backup made for that call.
//  5. A backup, and a document copied back from one, appear only whole: each
//     is copied with store::copy_file_whole (every write checked, the size
//     compared, synced, renamed into place), so a full disk or a kill
//     mid-copy leaves the old file and a temporary one that no list shows
//     and the collection at the next open removes
//     (its name holds ":kw-tmp-", which no stored name can).
//  6. Backups and snapshots are named after the document with its stem cut
//     to fit a folder entry (store::derived_name), and follow it through a
//     rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/office/docwright.h"
#include "common/result.h"
#include "common/time.h"
#include "index/app_state.h"
#include "json/value.h"
#include "records/record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "sqlite/connection.h"

namespace kw::office {

struct OfficeEditResult {
  bool ok = false;
  std::string operation;
  uint32_t changed_count = 0;
  uint32_t attempted_count = 0;
  std::optional<std::string> backup_path;
  bool restored = false;
  // The call ended without a change and the document holds its bytes as
  // before: no backup was kept for it.
  bool unchanged = false;
  std::vector<BatchItemResult> results;
  std::optional<std::string> reason;
  std::optional<std::string> detail;

  static constexpr std::string_view record_name = "OfficeEditResult";
  static auto fields() {
    using records::field;
    using R = OfficeEditResult;
    return std::tuple{field("ok", &R::ok),
                      field("operation", &R::operation),
                      field("changedCount", &R::changed_count),
                      field("attemptedCount", &R::attempted_count),
                      field("backupPath", &R::backup_path).omit_none(),
                      field("restored", &R::restored),
                      field("unchanged", &R::unchanged).only_true(),
                      field("results", &R::results),
                      field("reason", &R::reason).omit_none(),
                      field("detail", &R::detail).omit_none()};
  }
};

// A result that ends a call before any change: both counts 0, no backup.
OfficeEditResult refusal(std::string operation, std::string reason, std::optional<std::string> detail);

// Look-up and backups ---------------------------------------------------------

struct OfficeBlob {
  fs::path path;     // the stored file
  std::string name;  // the resource's name as stored
};

// The stored file of a file resource; errors are "resource not found:
// workspace={}, id={}", "only file kind supported, got {}" and "blob file
// not found at {}", each behind `prefix`.
Result<OfficeBlob, std::string> resolve_office_blob(sqlite::Connection& db, const fs::path& profile_dir,
                                                    const std::string& workspace_id, const std::string& resource_id,
                                                    std::string_view prefix);

// The clock whose milliseconds name backups and snapshots.
using WallClock = std::function<SystemTime()>;

// "<stem><marker><ms>.<ext>" ("<stem><marker><ms>" without extension) beside
// the document, with "-n" before the extension while the name is taken.
fs::path unused_stamped_sibling(const fs::path& document, std::string_view marker,
                                const WallClock& now = SystemTime::clock::now);

// "<stem>.bak-<ms>.<ext>" ("<stem>.bak-<ms>" without extension) beside the
// document, "-n" added before the extension while the name is taken, the
// stem cut so the name fits.
// Up to 5 attempts, sleeping n x 100 ms after attempt n; the error is
// "backup attempt {n}: {system text}" of the last.
Result<fs::path, std::string> backup_office_file(const fs::path& document,
                                                 const WallClock& now = SystemTime::clock::now);

// The backup put back over the document whole; whether it succeeded.
bool restore_office_backup(const fs::path& backup, const fs::path& document);

// Whether two files hold the same bytes (false when either cannot be read).
bool same_file_bytes(const fs::path& a, const fs::path& b);

// Whether `text` contains `find` (both lower-cased with the full Unicode
// mapping unless case_sensitive).
bool hit_matches(std::string_view text, std::string_view find, bool case_sensitive);

// Every non-overlapping match replaced; without case sensitivity the text
// between matches keeps its case.
std::string replace_all_matches(std::string_view text, std::string_view find, std::string_view replacement,
                                bool case_sensitive);

// The lock of one document, held while it is changed (invariant 2).
class DocumentLock {
 public:
  static DocumentLock acquire(const fs::path& document);

 private:
  DocumentLock(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The change road ---------------------------------------------------------------

struct ChangeRequest {
  std::string operation;   // written into every result
  std::string prefix;      // of the look-up's errors
  std::string find_text;   // sent to the query unchanged
  std::optional<std::string> no_match_detail;
  // The batch command for one hit, or none to leave the hit alone.
  std::function<std::optional<json::Value>(const Hit&)> command_for;
  std::chrono::milliseconds timeout = kDefaultDocWrightTimeout;
};

// From the profile guard on: the request's result, or the guard's, lock's
// or look-up's error text.
Result<OfficeEditResult, std::string> change_office_document(shell::AppHandle& app, AppState& state,
                                                             const std::string& workspace_id,
                                                             const std::string& resource_id,
                                                             const ChangeRequest& request);

Result<OfficeEditResult, std::string> edit_office_document(shell::AppHandle& app, AppState& state,
                                                           const std::string& workspace_id,
                                                           const std::string& resource_id,
                                                           const std::string& operation,
                                                           const std::optional<std::string>& find_text,
                                                           const std::optional<std::string>& replace_text,
                                                           const std::optional<bool>& case_sensitive);

}  // namespace kw::office
