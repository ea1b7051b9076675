#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kw::platform_server {

namespace {

std::string to_hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

bool from_hex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

void fill_random(unsigned char* data, size_t size) {
  // Without entropy no secret may be made; this is not a recoverable state.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) throw std::runtime_error("system random generator failed");
}

std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int rounds) {
  std::vector<unsigned char> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

}  // namespace

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  fill_random(data.data(), data.size());
  return to_hex(data.data(), data.size());
}

uint32_t random_below(uint32_t bound) {
  // Rejection sampling keeps every value equally likely.
  uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t value = 0;
    fill_random(reinterpret_cast<unsigned char*>(&value), sizeof value);
    if (value < limit) return value % bound;
  }
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return to_hex(digest, size);
}

std::string hash_password(std::string_view password, int rounds) {
  std::vector<unsigned char> salt(16);
  fill_random(salt.data(), salt.size());
  auto hash = pbkdf2(password, salt, rounds);
  return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + to_hex(salt.data(), salt.size()) + "$" +
         to_hex(hash.data(), hash.size());
}

namespace {

struct StoredHash {
  int rounds = 0;
  std::vector<unsigned char> salt, hash;
};

// "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>", or nothing.
std::optional<StoredHash> parse_stored(std::string_view stored) {
  constexpr std::string_view kScheme = "pbkdf2-sha256$";
  if (!stored.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = stored.substr(kScheme.size());
  auto d1 = rest.find('$');
  auto d2 = rest.find('$', d1 == std::string_view::npos ? d1 : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return std::nullopt;
  StoredHash out;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + d1, out.rounds);
  if (ec != std::errc() || end != rest.data() + d1 || out.rounds < 1) return std::nullopt;
  if (!from_hex(rest.substr(d1 + 1, d2 - d1 - 1), out.salt) || !from_hex(rest.substr(d2 + 1), out.hash)) {
    return std::nullopt;
  }
  if (out.hash.size() != 32) return std::nullopt;
  return out;
}

}  // namespace

bool verify_password(std::string_view password, std::string_view stored) {
  auto parsed = parse_stored(stored);
  if (!parsed) return false;
  auto actual = pbkdf2(password, parsed->salt, parsed->rounds);
  return CRYPTO_memcmp(actual.data(), parsed->hash.data(), parsed->hash.size()) == 0;
}

bool needs_rehash(std::string_view stored) {
  auto parsed = parse_stored(stored);
  return parsed && parsed->rounds < kPasswordRounds;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool base64_valid(std::string_view text) {
  if (text.empty() || text.size() % 4) return false;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return false;
      ++pad;
    } else if (!alnum || pad) {
      return false;
    }
  }
  return true;
}

}  // namespace kw::platform_server
