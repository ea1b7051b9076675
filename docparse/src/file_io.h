// Reading input files, with operating-system failures turned into the Io
// error ("<message> (os error N)").
#pragma once

#include <filesystem>
#include <string>

#include "docparse/document.h"

namespace kw::docparse {

std::string os_error_text(int error_number);

DocParseError io_error(int error_number);

kw::Result<std::string, DocParseError> read_file_bytes(const std::filesystem::path& path);

// An open file descriptor, closed on destruction unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

kw::Result<FileDescriptor, DocParseError> open_for_reading(const std::filesystem::path& path);

}  // namespace kw::docparse
