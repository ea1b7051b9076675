// Little-endian reads from a byte slice, failing softly at its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kw::docparse {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  double f64() {
    std::uint64_t bits = take(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::string_view bytes(std::size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return {};
    }
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { bytes(n); }

 private:
  std::uint64_t take(std::size_t n) {
    std::string_view raw = bytes(n);
    std::uint64_t value = 0;
    for (std::size_t i = raw.size(); i > 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[i - 1]);
    return value;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// BIFF RK number: a 30-bit integer or the high bits of a double,
// optionally divided by 100.
double rk_value(std::uint32_t rk);

}  // namespace kw::docparse
