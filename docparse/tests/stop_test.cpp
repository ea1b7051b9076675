// Stopping a parse from outside: a raised flag ends every reader with an
// error instead of a document, an unraised one changes nothing, and the
// block-wise UTF-8 check behind the stop points judges text exactly as
// the whole check does.
#include <gtest/gtest.h>

#include <xlsxwriter.h>

#include <atomic>

#include "stop.h"
#include "test_support.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

using testing::TempDir;

// Every reader that has stop points, each with a file it reads whole.
std::vector<std::filesystem::path> one_file_of_each_reader(const TempDir& dir) {
  std::vector<std::filesystem::path> files = testing::write_small_files(dir);
  files.push_back(dir.path() / "h.xlsx");
  lxw_workbook* workbook = workbook_new(files.back().c_str());
  worksheet_write_string(workbook_add_worksheet(workbook, "Data"), 0, 0, "cell", nullptr);
  workbook_close(workbook);
  return files;
}

TEST(ParseDocumentByExtension, RaisedStopEndsEveryReaderWithAnError) {
  TempDir dir;
  std::atomic<bool> raised{true}, lowered{false};
  for (const auto& file : one_file_of_each_reader(dir)) {
    ParseResult plain = parse_document_by_extension(file);
    ASSERT_TRUE(plain) << file << ": " << testing::outcome(plain);
    ParseResult unstopped = parse_document_by_extension(file, lowered);
    ASSERT_TRUE(unstopped) << file << ": " << testing::outcome(unstopped);
    EXPECT_EQ(unstopped->plain_text, plain->plain_text) << file;
    EXPECT_EQ(unstopped->metadata, plain->metadata) << file;

    ParseResult stopped = parse_document_by_extension(file, raised);
    EXPECT_NE(testing::outcome(stopped).find("parse stopped"), std::string::npos)
        << file << ": " << testing::outcome(stopped);
  }
  // The scope ends with the call: a later plain parse on this thread runs.
  EXPECT_TRUE(parse_document_by_extension(dir.path() / "d.csv"));
}

TEST(Utf8WithStops, AgreesWithTheWholeCheckAroundBlockCuts) {
  const struct {
    const char* name;
    std::string tail;
  } cases[] = {
      {"two-byte character", "\xC3\xA9 end"},
      {"three-byte character", "\xE4\xB8\xAD end"},
      {"four-byte character", "\xF0\x9F\x98\x80 end"},
      {"stray continuation byte", "\x80 end"},
      {"unfinished sequence", "\xE4\xB8 end"},
      {"four continuation bytes", "\x80\x80\x80\x80 end"},
      {"long sequence then continuations", "\xF0\x9F\x98\x80\x80\x80 end"},
      {"surrogate", "\xED\xA0\x80 end"},
  };
  // Cuts never change the answer (blocks that are all valid make valid
  // text), but one inside a character would send valid text through the
  // repair, a copy: valid text must come back in its own buffer.
  for (const auto& c : cases) {
    for (std::size_t before = 20; before <= 29; ++before) {
      std::string text = std::string(before, 'a') + c.tail;
      std::string expected = to_valid_utf8(std::string_view(text));
      for (std::size_t block : {4u, 5u, 8u, 1u << 20}) {
        std::string input = text;
        const char* buffer = input.data();
        std::string output = to_valid_utf8_with_stops(std::move(input), block);
        EXPECT_EQ(output, expected) << c.name << " after " << before << " in blocks of " << block;
        if (is_valid_utf8(text)) {
          EXPECT_EQ(output.data(), buffer) << c.name << " after " << before << " in " << block;
        }
      }
    }
  }
}

TEST(Utf8WithStops, RaisedStopThrowsBelowTheBoundaryOnly) {
  std::atomic<bool> raised{true};
  EXPECT_EQ(to_valid_utf8_with_stops("text"), "text");
  StopScope scope(raised);
  EXPECT_THROW(to_valid_utf8_with_stops("text"), ParseStopped);
  EXPECT_EQ(to_valid_utf8(std::string_view("\x80")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kw::docparse
