/*
 * Makes and checks password hashes, and supplies the random values, SHA-256 digests and Base64
 * used around them. hash_password draws a salt, runs pbkdf2 and writes scheme, rounds, salt and
 * hash into one text; verify_password parses that text and repeats the derivation with the values
 * found in it. Because the rounds travel with each hash, older hashes still verify after
 * kPasswordRounds is raised, and needs_rehash picks them out.
 */
#include "crypto.h"

// The plain SHA-256 state (below) is kept by the library for compatibility
// and marked deprecated; its copy is what makes the derivation cheap.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <span>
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
    // from_chars stops quietly at the first character that is no hex digit, so "1g" would read as
    // 1; comparing the end makes both digits count. Capital digits are accepted, and an empty text
    // gives no bytes and succeeds.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

void fill_random(unsigned char* data, size_t size) {
  // Without entropy no secret may be made; this is not a recoverable state.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) throw std::runtime_error("system random generator failed");
}

// HMAC-SHA256 with the key's inner and outer hash states worked out once.
// The library's own derivation duplicates a digest context on the heap at
// every round: 600,000 rounds make 1.8 million allocations, which cost
// seconds wherever allocation is instrumented or contended; copying a
// plain state costs nothing.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) {
    unsigned char block[SHA256_CBLOCK] = {};
    // HMAC works on a key of exactly one 64-byte block: a longer key is replaced by its 32-byte
    // digest, and the zeros set above fill the rest.
    if (key.size() > sizeof block) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    // The pad bytes 0x36 and 0x5c are fixed by the HMAC standard; other values would make every
    // stored hash fail.
    inner_ = keyed(block, 0x36);
    outer_ = keyed(block, 0x5c);
    OPENSSL_cleanse(block, sizeof block);
  }
  ~HmacSha256() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  // Not copyable, so the keyed states stay in one object, whose destructor wipes them.
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The MAC of `first` followed by `second`.
  void mac(std::span<const unsigned char> first, std::span<const unsigned char> second,
           unsigned char out[SHA256_DIGEST_LENGTH]) const {
    // Works on a copy, which leaves the keyed state ready for the next call.
    SHA256_CTX ctx = inner_;
    SHA256_Update(&ctx, first.data(), first.size());
    SHA256_Update(&ctx, second.data(), second.size());
    unsigned char inner_digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner_digest, &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner_digest, sizeof inner_digest);
    // The output is written only here, after both inputs have been consumed, so it may be the same
    // buffer as an input; pbkdf2 depends on that.
    SHA256_Final(out, &ctx);
  }

 private:
  static SHA256_CTX keyed(const unsigned char (&block)[SHA256_CBLOCK], unsigned char pad) {
    unsigned char padded[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof padded; ++i) padded[i] = block[i] ^ pad;
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, padded, sizeof padded);
    OPENSSL_cleanse(padded, sizeof padded);
    return ctx;
  }

  SHA256_CTX inner_, outer_;
};

// PBKDF2-HMAC-SHA256 of one block: the 32 bytes every stored hash holds.
std::vector<unsigned char> pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int rounds) {
  HmacSha256 hmac(password);
  static constexpr unsigned char kFirstBlock[4] = {0, 0, 0, 1};
  unsigned char u[SHA256_DIGEST_LENGTH];
  // PBKDF2 appends the block number to the salt as four big-endian bytes. The hash is as long as
  // one digest, so block 1 is the only one needed.
  hmac.mac(salt, kFirstBlock, u);
  std::vector<unsigned char> out(u, u + sizeof u);
  // Starts at 1 because the call above was the first round; with rounds equal to 1 the result is
  // that first MAC.
  for (int round = 1; round < rounds; ++round) {
    hmac.mac(u, {}, u);
    for (size_t i = 0; i < sizeof u; ++i) out[i] ^= u[i];
  }
  OPENSSL_cleanse(u, sizeof u);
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
  // The bound must be at least 1. For 10 the limit is 4294967290, a multiple of 10, so the six
  // values from there up are drawn again; without that, the remainders 0 to 5 would come up
  // slightly more often.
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
  // Without a first '$' the search starts at npos and finds nothing; adding 1 to npos would wrap
  // to 0 and search from the start.
  auto d2 = rest.find('$', d1 == std::string_view::npos ? d1 : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return std::nullopt;
  StoredHash out;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + d1, out.rounds);
  // The whole field must be a number, so "600000x" is refused, and so are zero and negative
  // rounds.
  if (ec != std::errc() || end != rest.data() + d1 || out.rounds < 1) return std::nullopt;
  if (!from_hex(rest.substr(d1 + 1, d2 - d1 - 1), out.salt) || !from_hex(rest.substr(d2 + 1), out.hash)) {
    return std::nullopt;
  }
  // verify_password compares as many bytes as the stored hash has, so its length must equal the 32
  // that pbkdf2 returns.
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
  // A text that cannot be parsed gives false, as does a hash with more rounds than the current
  // setting.
  return parsed && parsed->rounds < kPasswordRounds;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
  // also writes a closing zero byte, which falls on the string's own terminator and is not part of
  // the returned count.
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
      // Padding may stand only in the last two places, and nothing else may follow it: "ab=="
      // passes, while "a===" and "ab=c" fail.
      if (i + 2 < text.size()) return false;
      ++pad;
    } else if (!alnum || pad) {
      return false;
    }
  }
  return true;
}

}  // namespace kw::platform_server
