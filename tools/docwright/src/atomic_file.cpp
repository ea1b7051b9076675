/*
 * Writes new contents to a temporary file beside the target, gives it the right permissions,
 * flushes it and renames it into place. Until the rename the target is untouched, and an early
 * return lets TempFile remove the temporary file. The temporary file shares the target's folder
 * because rename cannot cross file systems.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/temp_names.h"
#include "common/unicode_text.h"
#include "common/unique_fd.h"

namespace kw::docwright {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int code) { return std::strerror(code); }

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

mode_t default_mode() {
  // umask can be read only by setting it, so the old mask is put back at once. A mask of 022 gives
  // 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the folder makes the rename itself last through a crash. A failure is ignored, since
  // the new file is already in place.
  if (fd.valid()) ::fsync(fd.get());
}

// "." + the name + ":docwright-XXXXXX", the name cut at a character
// boundary so the whole fits a folder entry (255 bytes). The ':' keeps it
// apart from every name the program's store gives a file, so its upkeep
// can tell a replacement cut short from a person's file.
std::string temp_pattern(const fs::path& target) {
  constexpr size_t kMaxName = 255;
  std::string tail = std::string(kToolTempMarker) + std::string(kToolTempRandomChars, 'X');
  std::string name = target.filename().string();
  auto part = cut_at_char_boundary(name, kMaxName - 1 - tail.size());
  return (target.parent_path() / ("." + std::string(part) + tail)).string();
}

}  // namespace

Status replace_file_atomically(const fs::path& path, std::string_view bytes, bool no_replace) {
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  if (ec) return err(fmt::format("{}: {}", path.string(), ec.message()));
  mode_t mode = default_mode();
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (no_replace) return err(fmt::format("{}: file already exists", path.string()));
    if (!S_ISREG(st.st_mode)) return err(fmt::format("{}: not a regular file", path.string()));
    // rename would replace a symbolic link, not the file behind it, so the link is resolved first.
    // The temporary file then goes in the real file's folder.
    target = fs::canonical(target, ec);
    if (ec) return err(fmt::format("{}: {}", path.string(), ec.message()));
    mode = st.st_mode & 07777;
  }
  fs::path folder = target.parent_path();
  std::string pattern = temp_pattern(target);
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) return err(fmt::format("{}: {}", pattern, sys_error(errno)));
  UniqueFd fd(raw);
  TempFile temp(pattern);
  if (auto wec = write_all(fd.get(), bytes)) return err(fmt::format("{}: {}", temp.path(), wec.message()));
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync must come before the
  // rename, or a crash could leave the target's name on unwritten data.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
    return err(fmt::format("{}: {}", temp.path(), sys_error(errno)));
  if (auto cec = fd.close()) return err(fmt::format("{}: {}", temp.path(), cec.message()));
  // The stat above may be out of date by now; RENAME_NOREPLACE makes the kernel check again as
  // part of the rename.
  int rc = no_replace ? ::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                      : ::rename(temp.path().c_str(), target.c_str());
  if (rc != 0) {
    int code = errno;
    if (code == EEXIST) return err(fmt::format("{}: file already exists", path.string()));
    return err(fmt::format("{}: {}", path.string(), sys_error(code)));
  }
  temp.keep();
  sync_folder(folder);
  return {};
}

}  // namespace kw::docwright
