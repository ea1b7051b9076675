// Legacy workbooks: the input is the BIFF stream inside a valid OLE2
// compound document. Bit 0 of the first byte names the stream "Book"
// (Excel 5/95) instead of "Workbook"; bit 1 writes both, the rest split
// at "\n@@\n" into the Book and the Workbook stream.
#include "harness.h"
#include "workbook_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::pair<std::string, std::string>> streams;
  if (data[0] & 2) {
    auto pieces = kw::fuzz::split_pieces(input);
    streams.push_back({"Book", std::string(pieces[0])});
    streams.push_back({"Workbook", std::string(pieces.size() > 1 ? pieces[1] : std::string_view())});
  } else {
    streams.push_back({(data[0] & 1) ? "Book" : "Workbook", std::string(input)});
  }
  auto path = kw::docparse::testing::xls::write_ole_streams(kw::fuzz::scratch(), "input.xls", streams);
  kw::fuzz::check(kw::docparse::parse_document_by_extension(path));
  return 0;
}
