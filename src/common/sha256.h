// SHA-256 over a stream of pieces, and of a whole file.
//
// The digest is fed while data passes (a download is hashed as it is
// written), so nothing has to be read back afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace kw {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 computed on a thread of its own, so that hashing a stream overlaps
// with receiving and writing it. update() copies the piece into a buffer of
// kBufferBytes, hands a full buffer to the worker and returns at once unless
// kBuffers of them are still waiting: memory stays within about
// (kBuffers + 1) * kBufferBytes, and the threads meet once per buffer, not
// once per piece.
class BackgroundSha256 {
 public:
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferBytes = 1 << 20;

  BackgroundSha256();
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  void update(std::string_view bytes);
  // Waits for every piece, then answers the digest; the object is spent.
  std::array<uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

// The lower-case hex SHA-256 of a file's content, read in 1 MiB pieces.
Result<std::string, std::error_code> file_sha256(const std::filesystem::path& path);

}  // namespace kw
