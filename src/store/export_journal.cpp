/*
 * Keeps lists on disk that let the temporary files of a killed export be found again. `begin`
 * makes and locks a journal, `make_temp_in` appends a path to it before making the file, and
 * `placed` or `discard` strikes that path from the set in memory, not from the disk. The
 * destructor unlinks the journal when the set is empty. `remove_export_leftovers` works from the
 * other side: it takes journals whose lock is free, judges their entries again, then rewrites or
 * unlinks them.
 */
#include "store/export_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/file_read.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "store/copy_faults.h"
#include "store/files.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTempTailBytes = 6;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string export_temp_name(std::string_view dest_name) {
  // The text of a UUID opens with eight hex digits, so its first six characters hold no hyphen and
  // pass the check in `is_export_temp_name`.
  std::string tail = new_uuid_v4().substr(0, kTempTailBytes);
  // The leading dot, the 11-byte marker and the 6-byte tail take 18 bytes; the destination's name
  // is cut to what remains.
  size_t room = kMaxStoredNameBytes - 1 - kExportTempMarker.size() - kTempTailBytes;
  return "." + std::string(cut_at_char_boundary(dest_name, room)) + std::string(kExportTempMarker) + tail;
}

// The journal's own lock, taken without waiting: false while its export runs.
bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

enum class Leftover { Removed, Gone, Left };

// A journal's entry judged again: removed when it is an export's temporary
// file, gone when its folder is there without it (or it was never one),
// left otherwise: a folder that cannot be found may be on a drive that is
// not plugged in now.
Leftover remove_if_export_temp(const std::string& path) {
  fs::path p(path);
  if (!is_export_temp_name(p.filename().native())) return Leftover::Gone;
  struct stat st {};
  // `lstat` judges a symbolic link as the link itself, which then fails the regular-file test
  // below instead of leading to its target.
  if (::lstat(path.c_str(), &st) != 0) {
    struct stat folder {};
    // errno has to be tested first, since the `stat` of the folder may overwrite it.
    bool folder_there = errno == ENOENT && ::stat(p.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    return folder_there ? Leftover::Gone : Leftover::Left;
  }
  if (!S_ISREG(st.st_mode)) return Leftover::Gone;
  return ::unlink(path.c_str()) == 0 ? Leftover::Removed : Leftover::Left;
}

// Compares text without normalising either path. For the folder `/a/b`, `/a/b/c` is below it,
// while `/a/bc` and `/a/b` itself are not. The size test comes first so that `path[f.size()]` is
// in range.
bool is_below(const std::string& path, const fs::path& folder) {
  const std::string& f = folder.native();
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && (f.ends_with('/') || path[f.size()] == '/');
}

}  // namespace

bool is_export_temp_name(std::string_view file_name) {
  // The last marker counts, so a destination whose own name holds the marker is still judged by
  // the tail that was added to it.
  auto at = file_name.rfind(kExportTempMarker);
  if (file_name.size() < 2 || file_name[0] != '.' || at == std::string_view::npos || at == 0) return false;
  auto tail = file_name.substr(at + kExportTempMarker.size());
  if (tail.size() != kTempTailBytes) return false;
  for (char c : tail)
    if (!is_letter_or_digit(c)) return false;
  return true;
}

Result<ExportJournal, std::error_code> ExportJournal::begin(const fs::path& profile_dir) {
  fs::path dir = profile_dir / kExportJournalsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ec);
  // A journal that the next open's clean-up took between its creation and
  // its lock is unlinked: a new one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path path = dir / new_uuid_v4();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return err(last_error());
    // This lock waits, unlike `lock_now`: a clean-up that got in first finds the new journal empty
    // and unlinks it, and the link count read below is then 0.
    if (::flock(fd.get(), LOCK_EX) != 0) return err(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(last_error());
    if (st.st_nlink > 0) return ExportJournal(std::move(path), std::move(fd));
  }
  return err(std::make_error_code(std::errc::resource_unavailable_try_again));
}

ExportJournal::~ExportJournal() {
  // The name goes while `fd_` is still open, since members are destroyed after this body, so the
  // lock is held until then.
  if (!fd_.valid() || !outstanding_.empty()) return;
  ::unlink(path_.c_str());
}

void ExportJournal::placed(const fs::path& folder, std::string_view name) {
  // The key must be spelled as `make_temp_in` spelled it. Another spelling of the same folder
  // erases nothing, and the journal then outlives the export.
  outstanding_.erase((folder / name).native());
}

std::error_code ExportJournal::discard(int dir_fd, const fs::path& folder, std::string_view name) {
  std::string n(name);
  std::error_code ec = copy_fault(CopyFaults::Step::RemoveTemp);
  // A file that is already missing counts as removed; any other failure keeps the path in
  // `outstanding_`, and so keeps the journal.
  if (!ec && ::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) ec = last_error();
  if (!ec) placed(folder, name);
  return ec;
}

Result<ExportJournal::Temp, std::error_code> ExportJournal::make_temp_in(int dir_fd, const fs::path& folder,
                                                                         std::string_view dest_name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = export_temp_name(dest_name);
    std::string entry = (folder / name).native();
    // A path can hold any byte but NUL, newlines included, so NUL is what can end an entry without
    // doubt.
    entry.push_back('\0');
    // Written before the file is made: a kill between the two leaves an entry without a file,
    // which the clean-up drops, and not a file that no journal names.
    if (auto ec = write_all(fd_.get(), entry)) return err(ec);
    UniqueFd made(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made.valid()) {
      // The set holds the path without its NUL, as `placed` looks it up.
      entry.pop_back();
      outstanding_.insert(std::move(entry));
      return Temp{std::move(name), std::move(made)};
    }
    // Only a name that is taken is worth another try, with a new random tail.
    if (errno != EEXIST) return err(last_error());
  }
  return err(std::make_error_code(std::errc::file_exists));
}

size_t remove_export_leftovers(const fs::path& profile_dir, const fs::path& under) {
  fs::path dir = profile_dir / kExportJournalsDir;
  std::error_code ec;
  size_t removed = 0;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& journal = it->path();
    UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // The lock lasts as long as `fd`, to the end of this round, and so covers the reading, the
    // removals and the rewrite.
    if (!fd.valid() || !lock_now(fd.get())) continue;
    std::string listed;
    if (read_regular_file(journal, listed)) continue;
    std::string kept;
    size_t start = 0;
    // Text after the last NUL is ignored: a kill cut that append short, so its file was never
    // made.
    for (size_t end; (end = listed.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string entry = listed.substr(start, end - start);
      // Entries outside `under` are kept without touching the disk.
      Leftover judged = !under.empty() && !is_below(entry, under) ? Leftover::Left : remove_if_export_temp(entry);
      if (judged == Leftover::Removed) ++removed;
      if (judged == Leftover::Left) kept += entry + '\0';
    }
    if (kept.empty()) ::unlink(journal.c_str());
    else if (kept.size() < listed.size()) (void)replace_file(journal, kept);
  }
  return removed;
}

}  // namespace kw::store
