// Bytes that arrive in chunks, such as a ZIP entry being inflated.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace kw::docparse {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `out`; 0 at the end.
  virtual kw::Result<std::size_t, std::string> read(char* out, std::size_t size) = 0;
};

}  // namespace kw::docparse
