// Shared pieces of the fuzz harnesses: a private folder for inputs that a
// parser must read from a file, and the checks every parse result must
// pass beyond the sanitizers' (any returned text is valid UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "docparse/docparse.h"
#include "test_support.h"

namespace kw::fuzz {

// The folder lives as long as the process; inputs overwrite each other.
const docparse::testing::TempDir& scratch();

std::filesystem::path write_input(const std::string& name, std::string_view bytes);

// Aborts when a parse result breaks the parsers' promises.
void check(const docparse::ParseResult& result);

// Splits at "\n@@\n": the pieces a container harness places into parts.
std::vector<std::string_view> split_pieces(std::string_view input);

}  // namespace kw::fuzz
