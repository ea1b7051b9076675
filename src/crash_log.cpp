/*
 * Appends a timestamped entry to crash.log under the data root, creating the folder if needed, and
 * returns the log's path or the first error met. The entry is built whole in memory, then goes
 * through the write loop to a descriptor that Fd closes on every way out.
 */
#include "crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/time.h"

namespace kw {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Must run straight after the failed call, before another call can change errno.
std::error_code last_os_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path, std::error_code> append_crash_log(const std::filesystem::path& data_root,
                                                               std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) return err(ec);
  auto path = data_root / "crash.log";
  std::string entry = "=== " + now_rfc3339() + " ===\n";
  entry.append(message);
  entry += "\n\n";
  // O_APPEND puts each write at the file's current end, so earlier entries stay.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return err(last_os_error());
  if (auto written = write_all(fd.get(), entry)) return err(written);
  return path;
}

}  // namespace kw
