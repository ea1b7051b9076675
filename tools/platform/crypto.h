// Secrets of the platform server: password hashes, random tokens and the
// digests under which tokens and codes are stored.
//
// Invariants:
//  1. A password is kept only as "pbkdf2-sha256$<rounds>$<salt hex>$<hash hex>"
//     with a fresh 16-byte salt; verification compares in constant time.
//  2. Tokens are 32 random bytes from the system generator, written as hex;
//     the store sees only their SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw::platform_server {

inline constexpr int kPasswordRounds = 600000;

std::string random_hex(size_t bytes);
// A number in [0, bound) from the system generator.
uint32_t random_below(uint32_t bound);
std::string sha256_hex(std::string_view data);

std::string hash_password(std::string_view password, int rounds = kPasswordRounds);
bool verify_password(std::string_view password, std::string_view stored);
// True for a stored hash made with fewer rounds than kPasswordRounds.
bool needs_rehash(std::string_view stored);

std::string base64_encode(std::string_view bytes);
// Empty optional-like: false when the text is not Base64.
bool base64_valid(std::string_view text);

// A fresh bearer token (64 hex digits).
inline std::string new_token() { return random_hex(32); }

}  // namespace kw::platform_server
