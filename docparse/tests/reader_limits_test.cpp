// Bounds of the shared readers: the streaming XML reader's nesting limit
// and its linear refills, and the sheet store's memory under repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "test_support.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "xml_pull.h"

namespace kw::docparse {
namespace {

using testing::repeated;

// Hands out its text a few bytes per read, as a slow inflater would, and
// claims the size it is given (none by default), as an archive entry does.
class TrickleSource : public ByteSource {
 public:
  TrickleSource(std::string text, std::size_t piece, std::uint64_t declared = 0)
      : text_(std::move(text)), piece_(piece), declared_(declared) {}
  std::uint64_t declared_size() const override { return declared_; }
  kw::Result<std::size_t, std::string> read(char* out, std::size_t size) override {
    std::size_t n = std::min({size, piece_, text_.size() - pos_});
    std::memcpy(out, text_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    return n;
  }
  std::size_t reads() const { return reads_; }

 private:
  std::string text_;
  std::size_t piece_, pos_ = 0, reads_ = 0;
  std::uint64_t declared_;
};

// Reads to the end; the error text, or "" when the input was read whole.
std::string read_all(XmlPullReader& reader) {
  for (;;) {
    auto event = reader.next();
    if (!event) return event.error();
    if (*event == XmlEvent::Eof) return "";
  }
}

TEST(XmlPullReader, NestingLimit) {
  std::string at_limit = repeated("<a>", kMaxXmlNesting) + repeated("</a>", kMaxXmlNesting);
  XmlPullReader fits(at_limit);
  EXPECT_EQ(read_all(fits), "");

  // Unclosed tags fail at the limit, not at the end of a huge input.
  std::string deep = repeated("<a>", 1000000);
  XmlPullReader whole(deep);
  EXPECT_EQ(read_all(whole), "elements nested deeper than 1024 at byte 3072");
  TrickleSource source(deep, 4096);
  XmlPullReader streamed(source);
  EXPECT_EQ(read_all(streamed), "elements nested deeper than 1024 at byte 3072");
  EXPECT_LT(source.reads() * 4096, deep.size() / 2);
}

// A token longer than many reads: each refill reads at least what is held,
// so the token is scanned a few times over, not once per read.
TEST(XmlPullReader, LongTokensAcrossManySmallReads) {
  const std::size_t length = kMaxXmlMarkupBytes - 64;
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"text run", "<r>" + std::string(length, 'x') + "</r>"},
      {"attribute value", "<r a=\"" + std::string(length, 'x') + "\">y</r>"},
      {"comment", "<r><!--" + std::string(length, 'x') + "--></r>"},
  };
  for (auto& c : cases) {
    TrickleSource source(std::move(c.xml), 4096);
    XmlPullReader reader(source);
    EXPECT_EQ(read_all(reader), "") << c.name;
  }
}

// Markup past the bound is refused where it starts, streamed or whole,
// before more of it is held; text between tags has no such bound.
TEST(XmlPullReader, MarkupLongerThanTheBoundIsRefused) {
  const std::size_t length = kMaxXmlMarkupBytes + 1;
  const std::string refused = "markup longer than 16777216 bytes at byte 3";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;
  } cases[] = {
      {"attribute value", "<r><s a=\"" + std::string(length, 'x') + "\"/></r>", refused},
      {"comment", "<r><!--" + std::string(length, 'x') + "--></r>", refused},
      {"cdata", "<r><![CDATA[" + std::string(length, 'x') + "]]></r>", refused},
      {"text run", "<r>" + std::string(length, 'x') + "</r>", ""},
  };
  for (auto& c : cases) {
    XmlPullReader whole(c.xml);
    EXPECT_EQ(read_all(whole), c.error) << c.name;
    TrickleSource source(std::move(c.xml), 1 << 16);
    XmlPullReader streamed(source);
    EXPECT_EQ(read_all(streamed), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_LT(source.reads() << 16, 3 * length) << c.name;
    }
  }
}

TEST(XmlPullReader, TokensSplitAcrossReadsAreWhole) {
  std::string xml = "<?xml version=\"1.0\"?><root a=\"1\">";
  for (int i = 0; i < 2000; ++i) xml += "<c r=\"A" + std::to_string(i) + "\"><v>" + std::to_string(i) + "</v></c><![CDATA[z]]>";
  xml += "</root>";
  for (std::size_t piece : {1u, 7u, 4096u}) {
    TrickleSource source(xml, piece);
    XmlPullReader reader(source);
    std::string values;
    int cells = 0;
    for (;;) {
      auto event = reader.next();
      ASSERT_TRUE(event) << event.error();
      if (*event == XmlEvent::Eof) break;
      if (*event == XmlEvent::Start && reader.name() == "c") ++cells;
      if (*event == XmlEvent::Text) values = std::string(reader.text());
    }
    EXPECT_EQ(cells, 2000) << piece;
    EXPECT_EQ(values, "1999") << piece;
  }
}

// The reader sizes its first read from the size a part declares, but an
// archive's headers can say anything: a part whose claim is too small, too
// large or absent reads back whole all the same.
TEST(XmlPullReader, ADeclaredSizeIsOnlyAClaim) {
  for (std::size_t length : {std::size_t{10}, std::size_t{100000}, std::size_t{3} << 20}) {
    std::string body(length, 'x');
    for (std::size_t i = 0; i < length; i += 997) body[i] = static_cast<char>('a' + i % 26);
    const std::string xml = "<r>" + body + "</r>";
    for (std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{xml.size() / 2},
                                   std::uint64_t{xml.size()}, std::uint64_t{xml.size() * 10}, std::uint64_t{1} << 40}) {
      for (std::size_t piece : {std::size_t{4096}, xml.size()}) {
        TrickleSource source(xml, piece, declared);
        XmlPullReader reader(source);
        std::string text;
        for (;;) {
          auto event = reader.next();
          ASSERT_TRUE(event) << event.error();
          if (*event == XmlEvent::Eof) break;
          if (*event == XmlEvent::Text) text += reader.text();
        }
        EXPECT_EQ(text, body) << length << " bytes declared as " << declared << ", read " << piece << " at a time";
      }
    }
  }
}

// UTF-8 checked while streaming: sequences cut between reads are judged
// whole, and a sequence the input never finishes is refused.
TEST(Utf8CheckedSource, JudgesSequencesAcrossReads) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"multi-byte text", "<a>中文 😀 é</a>", true},
      {"stray continuation byte", "<a>\x80</a>", false},
      {"surrogate", "<a>\xED\xA0\x80</a>", false},
      {"cut at the end", "<a/>\xE4\xB8", false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 2u, 4096u}) {
      TrickleSource inner(c.bytes, piece);
      Utf8CheckedSource checked(inner);
      XmlPullReader reader(checked);
      std::string error = read_all(reader);
      EXPECT_EQ(error.empty(), c.valid) << c.name << " " << piece << ": " << error;
      EXPECT_EQ(checked.failure().empty(), c.valid) << c.name << " " << piece;
    }
  }
}

// Copies of a unit are skipped whole across the reader's refills, and the
// reader goes on after them as if it had read each: the next event, the
// offset and the open elements are those after the last copy.
TEST(XmlPullReader, CopiesAreSkippedAcrossReads) {
  std::string unit = " <b x='1'><c/></b>";
  std::string xml = "<a>" + repeated(unit, 200000) + " <b/></a>";
  TrickleSource source(xml, 4093);
  XmlPullReader reader(source);
  std::uint64_t before = 0;
  for (int events = 0; events < 5; ++events) {
    if (events == 1) before = reader.offset();
    ASSERT_TRUE(reader.next());
  }
  EXPECT_EQ(reader.read_since(before), unit);
  EXPECT_EQ(reader.skip_copies(unit), 199999u);
  EXPECT_EQ(reader.offset(), 3 + unit.size() * 200000);
  EXPECT_EQ(reader.skip_copies(unit), 0u);
  auto text = reader.next();
  ASSERT_TRUE(text && *text == XmlEvent::Text);
  auto last = reader.next();
  ASSERT_TRUE(last && *last == XmlEvent::Empty);
  EXPECT_EQ(reader.name(), "b");
  EXPECT_EQ(read_all(reader), "");
}

// A position written again replaces its value instead of adding one.
TEST(SheetCells, RepeatedPositionReplaces) {
  SheetCells cells;
  for (int i = 0; i < 300000; ++i) cells.add(0, 0, CellValue(static_cast<std::int64_t>(i)));
  cells.add(1, 1, CellValue(true));
  EXPECT_EQ(cells.held(), 2u);
  auto window = std::move(cells).window_cells();
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(window[0].value), 299999);
  EXPECT_EQ(window[1].row, 1u);
}

// Each string with text is stored with its distance from the previous one
// and its length, one to three bytes each, and looked up from every 32nd:
// each string reads back whole, whichever its place in its block, its
// length's size, the empty strings around it and the text chunk it starts
// in; a longer text keeps kCellTextBytes.
TEST(SharedStrings, EveryStringReadsBack) {
  const std::size_t lengths[] = {0, 1, 127, 128, 16383, 16384, 0, 3, kCellTextBytes, kCellTextBytes + 9, 2, 0};
  SharedStrings strings;
  std::vector<std::string> added;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t length : lengths) {
      std::string text(length, static_cast<char>('a' + added.size() % 26));
      if (!text.empty()) text.back() = '#';
      strings.add(text);
      added.push_back(text.substr(0, kCellTextBytes));
    }
  }
  ASSERT_EQ(strings.size(), added.size());
  for (std::size_t i = 0; i < added.size(); ++i) ASSERT_EQ(strings.cell_text(i), added[i]) << "string " << i;
}

// A table of millions of empty items (a small part can hold tens of
// millions of `<si/>`) holds only its strings with text; every index still
// reads back, before, between and after them.
TEST(SharedStrings, EmptyStringsAreOnlyCounted) {
  SharedStrings strings;
  std::map<std::size_t, std::string> kept;
  for (std::size_t run : {std::size_t{3}, std::size_t{1000000}, std::size_t{0}, std::size_t{200}, std::size_t{31}}) {
    for (std::size_t i = 0; i < run; ++i) strings.add("");
    for (int i = 0; i < 40; ++i) {
      std::string text = "s" + std::to_string(kept.size());
      kept.emplace(strings.size(), text);
      strings.add(text);
    }
  }
  for (int i = 0; i < 5000; ++i) strings.add("");
  EXPECT_EQ(strings.size(), 3u + 1000000 + 200 + 31 + 5 * 40 + 5000);
  EXPECT_EQ(strings.stored(), kept.size());
  std::vector<std::size_t> probes{0, 2, 500000, strings.size() - 1};
  for (const auto& entry : kept) probes.insert(probes.end(), {entry.first - 1, entry.first, entry.first + 1});
  for (std::size_t index : probes) {
    auto found = kept.find(index);
    ASSERT_EQ(strings.cell_text(index), found == kept.end() ? "" : found->second) << "string " << index;
  }
}

}  // namespace
}  // namespace kw::docparse
