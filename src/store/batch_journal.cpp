/*
 * Writes resource ids to a uniquely named file and reads such files back. A batch calls begin(),
 * then note() ahead of further files, then committed(), which deletes the journal. After a crash,
 * read_batch_journals() merges what is left in the current and the old directory into one set of
 * ids, with the paths of the journals read.
 */
#include "store/batch_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/file_read.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The returned error is built before `fd` closes, so errno still belongs to the call that failed.
std::error_code sync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::string lines_of(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += id + "\n";
  return text;
}

}  // namespace

Result<BatchJournal, std::error_code> BatchJournal::begin(const fs::path& profile_dir,
                                                          const std::vector<std::string>& resource_ids,
                                                          JournalSync sync) {
  fs::path dir = profile_dir / kBatchJournalsDir;
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return err(ec);
  fs::path path = dir / new_uuid_v4();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return err(last_error());
  // Made before the write, so that the failure path below can delete a partly written file through
  // it.
  BatchJournal journal(path);
  ec = write_all(fd.get(), lines_of(resource_ids));
  if (sync == JournalSync::Now) {
    if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
    if (!ec) ec = fd.close();
    // Syncing a file does not make its name durable: its directory is synced as well, and the
    // profile directory when the journals directory was just created.
    if (!ec) ec = sync_path(dir, O_RDONLY | O_DIRECTORY);
    if (!ec && made) ec = sync_path(profile_dir, O_RDONLY | O_DIRECTORY);
  }
  if (ec) {
    journal.committed();
    return err(ec);
  }
  return journal;
}

std::error_code BatchJournal::note(const std::vector<std::string>& resource_ids) {
  // An empty path means committed or moved from; noting then does nothing and counts as success.
  if (path_.empty() || resource_ids.empty()) return {};
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  if (auto ec = write_all(fd.get(), lines_of(resource_ids))) return ec;
  return fd.close();
}

void BatchJournal::committed() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

std::vector<fs::path> read_journal_lines(const fs::path& dir, const std::function<void(std::string_view)>& on_line) {
  std::vector<fs::path> journals;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string text;
    // A true result is a failed read: the entry is skipped and also left out of the answer, so it
    // does not pass for a journal that was read.
    if (read_regular_file(it->path(), text)) continue;
    journals.push_back(it->path());
    // For "a", a newline, then "b", this reports "a" and drops "b", which has no newline after it.
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      on_line(std::string_view(text.data() + from, nl - from));
  }
  return journals;
}

namespace {

// `prefix`: what each line holds before the id.
void read_journals_in(const fs::path& dir, std::string_view prefix, UncommittedBatches& out) {
  auto journals = read_journal_lines(dir, [&](std::string_view line) {
    // With the prefix "r ", the line "r 12" gives "12", while a bare "r " names nothing; with no
    // prefix, an empty line is skipped the same way.
    if (line.size() > prefix.size() && line.starts_with(prefix)) out.resources.emplace(line.substr(prefix.size()));
  });
  out.journals.insert(out.journals.end(), journals.begin(), journals.end());
}

}  // namespace

UncommittedBatches read_batch_journals(const fs::path& profile_dir) {
  UncommittedBatches out;
  read_journals_in(profile_dir / kBatchJournalsDir, "", out);
  read_journals_in(profile_dir / kOldImportJournalsDir, "r ", out);
  return out;
}

}  // namespace kw::store
