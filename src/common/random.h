// Bytes from the kernel's random source.
#pragma once

#include <sys/random.h>

#include <cstdint>
#include <span>

namespace kw {

// getrandom never fails once the kernel's pool is ready; a call can only be
// interrupted or, for large requests, come back short, so it is repeated.
inline void fill_random(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
  }
}

}  // namespace kw
