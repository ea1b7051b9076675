/*
 * Supports the fuzz targets with a scratch folder for input files, a check of parse results and a
 * splitter for inputs of several parts. A target writes its bytes, parses the file and hands the
 * result to check(), which aborts on bad text so that the fuzzer reports the input as a crash.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "utf8.h"

namespace kw::fuzz {
namespace {

void require_utf8(std::string_view text, const char* what) {
  if (docparse::is_valid_utf8(text)) return;
  std::fprintf(stderr, "parse result: %s is not valid UTF-8\n", what);
  std::abort();
}

}  // namespace

// In memory where the system offers a folder there: each input is written
// as a file, and on a disk its creation cost more than many a parse.
const docparse::testing::TempDir& scratch() {
  // Created on first use and then shared by later calls; the error code keeps a failed folder
  // lookup from throwing.
  static const docparse::testing::TempDir dir = [] {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return docparse::testing::TempDir("/dev/shm");
    return docparse::testing::TempDir();
  }();
  return dir;
}

std::filesystem::path write_input(const std::string& name, std::string_view bytes) {
  return scratch().write(name, bytes);
}

void check(const docparse::ParseResult& result) {
  if (!result) {
    require_utf8(docparse::display_text(result.error()), "error text");
    return;
  }
  require_utf8(result->plain_text, "plain text");
  if (result->title) require_utf8(*result->title, "title");
  for (const auto& section : result->sections) {
    require_utf8(section.text, "section text");
    if (section.title) require_utf8(*section.title, "section title");
  }
  for (const auto& [key, value] : result->metadata) require_utf8(value, "metadata value");
}

// The views point into the input, which must outlive them. There is always at least one piece: "a"
// alone gives "a", and empty input gives one empty piece.
std::vector<std::string_view> split_pieces(std::string_view input) {
  constexpr std::string_view kSeparator = "\n@@\n";
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = input.find(kSeparator);
    pieces.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    input.remove_prefix(at + kSeparator.size());
  }
}

}  // namespace kw::fuzz
