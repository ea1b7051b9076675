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

std::error_code sync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace

Result<BatchJournal, std::error_code> BatchJournal::begin(const fs::path& profile_dir,
                                                          const std::vector<std::string>& resource_ids) {
  fs::path dir = profile_dir / kBatchJournalsDir;
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return err(ec);
  std::string text;
  for (const auto& id : resource_ids) text += id + "\n";
  fs::path path = dir / new_uuid_v4();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return err(last_error());
  BatchJournal journal(path);
  ec = write_all(fd.get(), text);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  if (!ec) ec = fd.close();
  if (!ec) ec = sync_path(dir, O_RDONLY | O_DIRECTORY);
  if (!ec && made) ec = sync_path(profile_dir, O_RDONLY | O_DIRECTORY);
  if (ec) {
    journal.committed();
    return err(ec);
  }
  return journal;
}

void BatchJournal::committed() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

UncommittedBatches read_batch_journals(const fs::path& profile_dir) {
  UncommittedBatches out;
  std::error_code ec;
  for (fs::directory_iterator it(profile_dir / kBatchJournalsDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string text;
    if (read_regular_file(it->path(), text)) continue;
    out.journals.push_back(it->path());
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
      if (nl > from) out.resources.insert(text.substr(from, nl - from));
  }
  return out;
}

}  // namespace kw::store
