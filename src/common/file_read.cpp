#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

namespace kw {

namespace {

class FileReadCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kw.file_read"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

template <class Buffer>
std::error_code read_into(const std::filesystem::path& path, Buffer& out) {
  out.clear();
  // Non-blocking, so that opening a pipe without a writer returns at once;
  // the mode is checked before any read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  size_t got = 0;
  out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  // Once the stated size is read, the end is confirmed through a small
  // buffer on the stack: growing `out` for it would leave every buffer of a
  // batch of small files 64 KiB larger than its file.
  char probe[4096];
  while (true) {
    // Files that report no size (under /proc) or grew meanwhile are read on.
    bool full = got == out.size();
    char* into = full ? probe : reinterpret_cast<char*>(out.data()) + got;
    ssize_t n = ::read(fd.get(), into, full ? sizeof probe : out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      out.clear();
      return ec;
    }
    if (n == 0) break;
    if (full) {
      if (out.capacity() < got + static_cast<size_t>(n)) out.reserve(std::max(got + static_cast<size_t>(n), 2 * got));
      out.insert(out.end(), probe, probe + n);
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {};
}

}  // namespace

std::error_code not_a_regular_file() {
  static const FileReadCategory category;
  return {1, category};
}

std::error_code read_regular_file(const std::filesystem::path& path, std::string& out) { return read_into(path, out); }

std::error_code read_regular_file(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  return read_into(path, out);
}

}  // namespace kw
