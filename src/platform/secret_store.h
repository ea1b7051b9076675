// Protected storage for the page's secrets (a remembered password, vendor
// API keys).
//
// Invariants:
//  1. No secret is ever written to disk in the clear: values are sealed with
//     AES-256-GCM under a master key that only the system keyring holds.
//  2. Without a keyring (no Secret Service on the session bus, or it refused
//     us) secrets live in memory for this run only, and nothing is written.
//  3. A master key that cannot be read is never replaced: an existing store
//     stays readable once the keyring answers again.
//
// Thread-safety: every member takes mutex_.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace kw::platform {

using MasterKey = std::array<uint8_t, 32>;

// Where the master key lives; the system keyring in the program, a fake in tests.
class MasterKeySource {
 public:
  virtual ~MasterKeySource() = default;
  // The stored key, nothing when none was stored yet, or why it cannot be asked.
  virtual Result<std::optional<MasterKey>, std::string> load() = 0;
  virtual Status store(const MasterKey& key) = 0;
};

// The Secret Service on the session bus (libsecret).
std::unique_ptr<MasterKeySource> keyring_master_key_source();

// Longest key and value accepted, so a page cannot grow the store without end.
inline constexpr size_t kMaxSecretKeyBytes = 256;
inline constexpr size_t kMaxSecretValueBytes = 64 * 1024;

class SecretStore {
 public:
  SecretStore(std::filesystem::path file, std::unique_ptr<MasterKeySource> keys);

  Status set(const std::string& key, const std::string& value);
  Result<std::optional<std::string>, std::string> get(const std::string& key);
  Status remove(const std::string& key);

  // Whether values survive this run (a keyring answered with a key).
  bool persistent();

 private:
  const MasterKey* master_key();
  Result<std::map<std::string, std::string>, std::string> read_sealed() const;
  Status write_sealed(const std::map<std::string, std::string>& sealed) const;

  std::mutex mutex_;
  std::filesystem::path file_;
  std::unique_ptr<MasterKeySource> keys_;
  bool key_asked_ = false;
  std::optional<MasterKey> key_;
  std::map<std::string, std::string> session_only_;
};

// AES-256-GCM with a fresh nonce: base64 of nonce, cipher text and tag.
Result<std::string, std::string> seal(const MasterKey& key, const std::string& plain);
Result<std::string, std::string> unseal(const MasterKey& key, const std::string& sealed);

}  // namespace kw::platform
