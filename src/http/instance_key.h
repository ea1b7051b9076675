// How a program tells its own platform server from whatever else listens on
// the port: the server writes a fresh key into its data folder (readable by
// the user alone) each time it starts listening, and answers a caller's
// random nonce with HMAC-SHA256(key, nonce). Only a reader of that folder can
// check the answer, and the key itself never crosses the socket.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kw::http {

inline constexpr const char* kInstanceKeyFile = "instance-key";
inline constexpr const char* kInstanceProofPath = "/api/v1/local/instance-proof";

// Replaces `dir`/instance-key with a fresh key (mode 0600); the key.
Result<std::string, std::string> write_instance_key(const std::filesystem::path& dir);
std::optional<std::string> read_instance_key(const std::filesystem::path& dir);
// Lower-case hex HMAC-SHA256 of `nonce` under `key`.
std::string instance_proof(std::string_view key, std::string_view nonce);
// 16 random bytes as hex.
std::string new_nonce();

}  // namespace kw::http
