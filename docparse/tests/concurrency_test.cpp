#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::TempDir;

// The library keeps no state: parses of every format running at once on
// many threads give what one thread alone gives.
TEST(ParseDocumentByExtension, ConcurrentParsesAgree) {
  TempDir dir;
  std::vector<std::filesystem::path> files{
      dir.write("a.pdf", testing::make_pdf({{"first page"}, {"second page"}})),
      dir.write("b.html", "<title>T</title><h1>H</h1><p>text <a href=u>link</a></p>"),
      dir.write("c.md", "# Title\n\nbody `code`\n"),
      dir.write("d.csv", "a,b\n1,2\n"),
      dir.write("e.txt", testing::numbered_lines("line", 300)),
      testing::write_zip(dir, "f.pptx", {{"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>slide</a:t></a:p></p:sld>"}}),
      testing::write_zip(dir, "g.docx",
                         {{"word/document.xml",
                           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                           "<w:body><w:p><w:r><w:t>word</w:t></w:r></w:p></w:body></w:document>"}}),
  };
  std::vector<std::string> expected;
  for (const auto& file : files) {
    ParseResult result = parse_document_by_extension(file);
    ASSERT_TRUE(result) << file << ": " << testing::outcome(result);
    expected.push_back(result->plain_text);
  }
  std::vector<std::string> mismatches;
  std::mutex mismatch_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        std::size_t i = static_cast<std::size_t>(t + round) % files.size();
        ParseResult result = parse_document_by_extension(files[i]);
        if (!result || result->plain_text != expected[i]) {
          std::lock_guard<std::mutex> lock(mismatch_lock);
          mismatches.push_back(files[i].filename().string());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first " << mismatches.front();
}

}  // namespace
}  // namespace kw::docparse
