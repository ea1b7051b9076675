/*
 * Makes a run's secret from random bytes as hex, and compares a given secret with the expected
 * one.
 */
#include "http/run_secret.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/random.h"

namespace kw::http {

std::string new_run_secret() {
  std::array<uint8_t, 32> bytes;
  fill_random(bytes);
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  // OR keeps every differing bit, so the loop runs to the end wherever the first difference lies.
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace kw::http
