// Structural check of a written package: every part has a content type,
// every override names a part, every XML part is well-formed XML 1.0 to a
// strict parser of its own (expat: no character a document may not hold,
// not even as a reference), and every internal relationship leads to a
// part that exists.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kw::docwright::testing {

// The problems found; empty when the package is sound.
std::vector<std::string> check_package(const std::filesystem::path& path);

// Entry name -> (compression method, CRC, compressed bytes as stored).
struct RawEntry {
  int method = 0;
  unsigned crc = 0;
  std::string compressed;
};
std::map<std::string, RawEntry> raw_entries(const std::filesystem::path& path);

// Inflated content of one entry.
std::string entry_text(const std::filesystem::path& path, const std::string& name);

}  // namespace kw::docwright::testing
