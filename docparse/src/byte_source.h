// Bytes that arrive in chunks, such as a ZIP entry being inflated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kw::docparse {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `out`; 0 at the end.
  virtual kw::Result<std::size_t, std::string> read(char* out, std::size_t size) = 0;
};

// Where a reader takes a source's bytes in steps: small at first, so that
// a short part costs a small buffer, doubling after each full step up to
// 1 MiB, so that a long one takes few reads.
class ReadChunk {
 public:
  // The next step's bytes; empty at the end.
  kw::Result<std::string_view, std::string> read(ByteSource& source) {
    constexpr std::size_t kFirst = std::size_t{16} << 10, kLargest = std::size_t{1} << 20;
    std::size_t next = size_ == 0 ? kFirst : full_ ? std::min(size_ * 2, kLargest) : size_;
    if (next != size_) {
      data_ = std::make_unique_for_overwrite<char[]>(next);
      size_ = next;
    }
    auto n = source.read(data_.get(), size_);
    if (!n) return kw::err(std::move(n).error());
    full_ = *n == size_;
    return std::string_view(data_.get(), *n);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  bool full_ = false;
};

}  // namespace kw::docparse
