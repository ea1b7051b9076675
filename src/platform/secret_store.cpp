/*
 * Keeps named secrets as AES-256-GCM sealed strings inside one JSON object on disk, or in a map in
 * memory when no master key can be had. Each public call takes the lock and asks master_key()
 * which of the two places applies. On the disk path the whole file is read into a map, one entry
 * is looked up or changed, and a change writes the whole map back. The private helpers take no
 * lock themselves, so they must run under the caller's, and mutex_ must not be locked again inside
 * them.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "store/files.h"

namespace kw::platform {
namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(std::string("secrets: ") + std::strerror(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("secrets: ") + std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// Builds nonce, cipher text and tag in one buffer, then encodes it. GCM adds no padding, so 5
// bytes of plain text give 12 + 5 + 16 = 33 bytes, or 44 base64 characters. A nonce must not
// repeat under the same key, hence the new random one on each call.
Result<std::string, std::string> seal(const MasterKey& key, const std::string& plain) {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return err("secrets: no random bytes");
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<const char*>(nonce), sizeof nonce);
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes);
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return err("secrets: encryption failed");
  }
  total = len;
  // The tag exists only after the final step, so it is fetched last and lands right behind the
  // cipher text.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + total + len) != 1) {
    return err("secrets: encryption failed");
  }
  return base64_encode(out);
}

Result<std::string, std::string> unseal(const MasterKey& key, const std::string& sealed) {
  auto bytes = base64_decode(sealed);
  // Exactly 28 bytes is valid: it is the sealed form of an empty value. Anything shorter would
  // make the subtraction below wrap around.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return err("secrets: damaged value");
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
  size_t cipher_size = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(cipher_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The ctrl call takes a non-const pointer, so the tag is copied out of the const input. With 33
  // bytes it starts at offset 17.
  std::string tag(bytes->data() + kNonceBytes + cipher_size, kTagBytes);
  // The tag has to be set before the final step, which checks it. Until that succeeds the
  // decrypted bytes are unverified, so a wrong key or a changed byte returns an error and never
  // the text.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, raw + kNonceBytes,
                        static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return err("secrets: damaged value");
  }
  return plain;
}

SecretStore::SecretStore(std::filesystem::path file, std::unique_ptr<MasterKeySource> keys)
    : file_(std::move(file)), keys_(std::move(keys)) {}

// Asks the key source once per store object and remembers the outcome, failure included, so a
// store does not switch between memory and disk midway. The pointer refers to key_ and is null
// when there is no key.
const MasterKey* SecretStore::master_key() {
  if (!key_asked_) {
    key_asked_ = true;
    auto loaded = keys_->load();
    if (loaded && *loaded) {
      key_ = **loaded;
    } else if (loaded) {
      MasterKey fresh;
      // The new key is adopted only once the source has stored it; otherwise values would be
      // sealed under a key that is lost when the program ends.
      if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 && keys_->store(fresh)) key_ = fresh;
    }
  }
  return key_ ? &*key_ : nullptr;
}

bool SecretStore::persistent() {
  std::lock_guard lock(mutex_);
  return master_key() != nullptr;
}

Result<std::map<std::string, std::string>, std::string> SecretStore::read_sealed() const {
  std::error_code ec;
  // A file that does not exist yet counts as an empty store, so the first set() can create it.
  if (!std::filesystem::exists(file_, ec)) return std::map<std::string, std::string>{};
  auto text = read_small_file(file_);
  if (!text) return err(text.error());
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return err("secrets: the store file is damaged");
  std::map<std::string, std::string> sealed;
  for (const auto& [name, value] : parsed->as_object()) {
    if (value.is_string()) sealed.emplace(name, value.as_string());
  }
  return sealed;
}

Status SecretStore::write_sealed(const std::map<std::string, std::string>& sealed) const {
  json::Object object;
  for (const auto& [name, value] : sealed) object.set(name, json::Value(value));
  // replace_file yields an error code, which tests true on failure.
  if (auto ec = store::replace_file(file_, json::to_text(json::Value(std::move(object))))) {
    return err("secrets: " + ec.message());
  }
  return {};
}

namespace {
Status check_key(const std::string& key) {
  if (key.empty() || key.size() > kMaxSecretKeyBytes) return err("secrets: the key must be 1 to 256 bytes");
  return {};
}
}  // namespace

Status SecretStore::set(const std::string& key, const std::string& value) {
  // A Status tests false when it holds an error, so `!bad` means the key was refused.
  if (auto bad = check_key(key); !bad) return bad;
  if (value.size() > kMaxSecretValueBytes) return err("secrets: the value is longer than 64 KiB");
  std::lock_guard lock(mutex_);
  const MasterKey* master = master_key();
  if (master == nullptr) {
    session_only_[key] = value;
    return {};
  }
  // An unreadable or damaged file stops the call here, before anything is written over it.
  auto sealed = read_sealed();
  if (!sealed) return err(sealed.error());
  auto one = seal(*master, value);
  if (!one) return err(one.error());
  (*sealed)[key] = *one;
  return write_sealed(*sealed);
}

Result<std::optional<std::string>, std::string> SecretStore::get(const std::string& key) {
  if (auto bad = check_key(key); !bad) return err(bad.error());
  std::lock_guard lock(mutex_);
  const MasterKey* master = master_key();
  if (master == nullptr) {
    auto it = session_only_.find(key);
    return it == session_only_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  auto sealed = read_sealed();
  if (!sealed) return err(sealed.error());
  auto it = sealed->find(key);
  // An unknown key is a success with no value; errors are kept for a store or value that cannot be
  // read.
  if (it == sealed->end()) return std::optional<std::string>();
  auto plain = unseal(*master, it->second);
  if (!plain) return err(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

Status SecretStore::remove(const std::string& key) {
  if (auto bad = check_key(key); !bad) return bad;
  std::lock_guard lock(mutex_);
  if (master_key() == nullptr) {
    session_only_.erase(key);
    return {};
  }
  auto sealed = read_sealed();
  if (!sealed) return err(sealed.error());
  // Removing an absent key succeeds and spares rewriting the file.
  if (sealed->erase(key) == 0) return {};
  return write_sealed(*sealed);
}

}  // namespace kw::platform
