#include "common/uuid.h"

#include <array>
#include <cstdint>

#include "common/random.h"

namespace kw {

// Straight from the kernel: a library generator that reseeds on every call
// cost more than the rows an import writes with the ids.
std::string new_uuid_v4() {
  std::array<uint8_t, 16> b;
  fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0f];
  }
  return text;
}

}  // namespace kw
