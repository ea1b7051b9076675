/*
 * Turns UTF-16LE bytes into UTF-8 and unpacks RK numbers; neither function reports an error.
 */
#include "binary_reader.h"

#include "utf8.h"

namespace kw::docparse {

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  // An odd last byte is ignored.
  std::size_t count = bytes.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t cp = unit(2 * i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && unit(2 * i + 2) >= 0xDC00 && unit(2 * i + 2) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(2 * i + 2) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

double rk_value(std::uint32_t rk) {
  double value;
  if (rk & 0x02) {
    // The signed cast keeps negatives: 0xFFFFFFFE gives -1.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The two flag bits are masked off and the double's low 34 bits stay zero: 0x3FF00001 gives
    // 1.0, then 0.01 below.
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x01) ? value / 100.0 : value;
}

}  // namespace kw::docparse
