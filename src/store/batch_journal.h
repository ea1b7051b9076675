// A batch of new rows whose files are written before the rows are committed
// (an import, a deep copy): until its commit, the files on disk are not the
// person's.
//
// The start-up upkeep puts back rows from whole manifests that no row names,
// since a lost transaction leaves just those (store/recovery.h). A batch cut
// short by a kill or a power cut before its commit leaves the same: files
// and manifests of rows that were never committed, as many as it had
// written. Put back, they would make a part of a batch nobody was told of.
// So each batch notes its resources in a journal before their files are
// written and removes it once its rows are committed, and the upkeep sets
// aside what a journal names instead of putting it back: a batch comes back
// whole or not at all.
//
//   <profile>/.batch-journals/<uuid>   one resource id a line
//
// A journal is synced when it begins (JournalSync::Now), or with the files
// of its batch, by the one sync of their file system the batch makes before
// its commit (JournalSync::WithBatch: the ids noted later come before their
// files in the page cache, and a kill leaves the page cache as it was).
//
// Invariants:
//  1. A journal names a resource before any file of it is written.
//  2. A journal is removed only after its batch's commit, or by the upkeep
//     once every entry it names has been judged.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace kw::store {

inline constexpr std::string_view kBatchJournalsDir = ".batch-journals";
// Where the imports of earlier versions kept theirs ("r <resource id>"
// lines); still read, so that one left by a kill is honoured.
inline constexpr std::string_view kOldImportJournalsDir = ".import-journals";

enum class JournalSync { Now, WithBatch };

class BatchJournal {
 public:
  // Notes the batch's resource ids (perhaps none yet).
  static Result<BatchJournal, std::error_code> begin(const std::filesystem::path& profile_dir,
                                                     const std::vector<std::string>& resource_ids, JournalSync sync);
  BatchJournal(BatchJournal&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  BatchJournal& operator=(BatchJournal&&) = delete;
  // Without committed(), the journal stays: the batch failed, and whatever
  // of it could not be removed is set aside by the next upkeep.
  ~BatchJournal() = default;

  // Notes more of the batch's resources, before their files are written;
  // synced with the batch.
  std::error_code note(const std::vector<std::string>& resource_ids);

  // The batch's rows are committed: its files are the person's.
  void committed();

 private:
  explicit BatchJournal(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Calls `on_line` with each whole line of each journal in `dir` (a line cut
// short by a kill names nothing); answers the journals read.
std::vector<std::filesystem::path> read_journal_lines(const std::filesystem::path& dir,
                                                      const std::function<void(std::string_view)>& on_line);

// The resources the journals in the profile name, and the journals.
struct UncommittedBatches {
  std::set<std::string> resources;
  std::vector<std::filesystem::path> journals;
};
UncommittedBatches read_batch_journals(const std::filesystem::path& profile_dir);

}  // namespace kw::store
