/*
 * Keeps the key behind the server's identity check: the server writes a fresh one into a folder, a
 * caller reads it back, and the same HMAC over a nonce shows that both hold it. The key is written
 * under a second name and renamed into place, so a reader finds the old key or the whole new one.
 */
#include "http/instance_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/random.h"

namespace kw::http {

namespace {

std::string hex(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The size may be at most 32, the buffer's length.
std::string random_hex(size_t size) {
  std::array<uint8_t, 32> bytes{};
  fill_random(std::span(bytes.data(), size));
  return hex(bytes.data(), size);
}

}  // namespace

std::string new_nonce() { return random_hex(16); }

Result<std::string, std::string> write_instance_key(const std::filesystem::path& dir) {
  std::string key = random_hex(32);
  auto path = dir / kInstanceKeyFile;
  auto staged = dir / (std::string(kInstanceKeyFile) + ".new");
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fmt::format("cannot write {}: {}", staged.string(), std::strerror(errno)));
  // The mode given to open counts only when the file is created, so fchmod sets it on one left
  // over too. A short write counts as a failure.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(staged.c_str(), path.c_str()) != 0) {
    ::unlink(staged.c_str());
    return err(fmt::format("cannot write {}", path.string()));
  }
  return key;
}

std::optional<std::string> read_instance_key(const std::filesystem::path& dir) {
  std::ifstream in(dir / kInstanceKeyFile, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that is missing reads as empty and ends here as well.
  if (key.size() != 64) return std::nullopt;
  return key;
}

std::string instance_proof(std::string_view key, std::string_view nonce) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(nonce.data()),
       nonce.size(), mac.data(), &size);
  return hex(mac.data(), size);
}

}  // namespace kw::http
