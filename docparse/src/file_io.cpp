/*
 * Opens regular files and reads them whole into memory, reporting system failures as DocParseError
 * values. An owning descriptor passes from the open step to the read loop, which takes up to 64
 * KiB at a time and checks for a stop request before each read.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "stop.h"

namespace kw::docparse {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

DocParseError io_error(int error_number) { return DocParseError::io(os_error_text(error_number)); }

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

kw::Result<FileDescriptor, DocParseError> open_for_reading(const std::filesystem::path& path) {
  // Non-blocking, so that a named pipe without a writer is refused at once
  // instead of stalling the command.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kw::err(io_error(errno));
  // Takes ownership at once, so each early return below closes the descriptor.
  FileDescriptor file(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked is that of the file being read.
  if (::fstat(fd, &st) != 0) return kw::err(io_error(errno));
  if (S_ISDIR(st.st_mode)) return kw::err(io_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return kw::err(DocParseError::io("not a regular file"));
  return file;
}

kw::Result<std::string, DocParseError> read_file_bytes(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return kw::err(std::move(file).error());
  std::string bytes;
  struct stat st {};
  // The size only reserves memory; the loop reads to the end even if the file has since grown.
  if (::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    if (stop_requested()) return kw::err(stopped_error());
    ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; the retry passes the stop check again.
      if (errno == EINTR) continue;
      return kw::err(io_error(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace kw::docparse
