// A secret made afresh for each run, which only the program and its pages
// know: a local server checks it on every request, since any process on the
// machine can reach a loopback port and write any Origin header.
#pragma once

#include <string>
#include <string_view>

namespace kw::http {

// The request header the companion backend reads it from.
inline constexpr std::string_view kBackendSecretHeader = "X-Torva-Secret";
// The request header the local platform server reads its own from.
inline constexpr std::string_view kPlatformSecretHeader = "X-Kestrelwin-Secret";

// 32 random bytes as 64 lower-case hex digits.
std::string new_run_secret();

// Compared in time that depends on the length only, so an answer's timing
// tells nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected);

}  // namespace kw::http
