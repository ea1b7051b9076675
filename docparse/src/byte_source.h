// Bytes that arrive in chunks, such as a ZIP entry being inflated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace kw::docparse {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `out`; 0 at the end.
  virtual kw::Result<std::size_t, std::string> read(char* out, std::size_t size) = 0;
  // The size the source claims to hold, 0 when it makes no claim. Only a
  // claim: readers size their first read from it, and trust no more.
  virtual std::uint64_t declared_size() const { return 0; }
};

// How a reader appends a source's bytes to its buffer: read in place, in
// steps. The first is the declared size and one byte more (so a part
// whose claim is true is read whole at once, and needs one more read into
// the byte left over to see its end), or 16 KiB when there is no claim;
// after a full step the next is twice as large, up to 1 MiB, so that a
// long part takes few reads; after a short one the buffer's spare room is
// read first, so that finding the end grows nothing.
class ReadSteps {
 public:
  // Appends the next step's bytes to `buffer`: how many, 0 at the end.
  kw::Result<std::size_t, std::string> append(ByteSource& source, std::string& buffer) {
    constexpr std::size_t kFirst = std::size_t{16} << 10, kLargest = std::size_t{1} << 20;
    if (size_ == 0) {
      std::uint64_t declared = source.declared_size();
      size_ = declared == 0 ? kFirst : static_cast<std::size_t>(std::min<std::uint64_t>(declared + 1, kLargest));
    }
    std::size_t spare = buffer.capacity() - buffer.size();
    std::size_t step = short_ && spare > 0 ? std::min(size_, spare) : size_;
    std::size_t at = buffer.size();
    buffer.resize(at + step);
    auto n = source.read(buffer.data() + at, step);
    buffer.resize(at + (n ? *n : 0));
    if (!n) return n;
    short_ = *n < step;
    if (*n == size_) size_ = std::min(size_ * 2, kLargest);
    return n;
  }

 private:
  std::size_t size_ = 0;
  bool short_ = false;
};

}  // namespace kw::docparse
