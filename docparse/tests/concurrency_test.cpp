/*
 * Parses the small files once on one thread to get the expected texts, then again on eight
 * threads, and collects the names of files whose text differs.
 */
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
  std::vector<std::filesystem::path> files = testing::write_small_files(dir);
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
        // Starting at t puts the threads on different files in the same round, as far as there are
        // enough files.
        std::size_t i = static_cast<std::size_t>(t + round) % files.size();
        ParseResult result = parse_document_by_extension(files[i]);
        if (!result || result->plain_text != expected[i]) {
          // The lock guards the shared list; files and expected are only read while the threads
          // run.
          std::lock_guard<std::mutex> lock(mismatch_lock);
          mismatches.push_back(files[i].filename().string());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first " << mismatches.front();
}

}  // namespace
}  // namespace kw::docparse
