/*
 * Exercises whole-file reading, time and UUID text, a lock that remembers failures, and two
 * helpers that drive callbacks over indexes or batches. Each test builds its own inputs, so none
 * depends on another having run. For file reading and the index loop an empty result means
 * success, so those checks expect false or nullopt. The callback tests record calls in counters
 * and vectors owned by the test body, and check them once the helper has returned.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/file_read.h"
#include "common/guarded.h"
#include "common/parallel.h"
#include "common/read_ahead.h"
#include "common/time.h"
#include "common/uuid.h"

namespace kw {
namespace {

// Whole files come back byte for byte, and the buffer holds no more than the
// file: an import keeps a thousand of them at once.
TEST(FileRead, ReadsWholeFilesIntoBuffersOfTheirSize) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kw-file-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (size_t size : {0, 1, 10, 4095, 4096, 4097, 70000}) {
    std::string text(size, '\0');
    // 26 does not divide 4096, so a block read twice or out of place shows: byte 0 is 'a', byte
    // 4096 is 'o'.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    fs::path path = dir / std::to_string(size);
    std::ofstream(path, std::ios::binary) << text;
    // Old contents must be replaced, not appended to; the empty file has to leave the vector
    // empty.
    std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_FALSE(read_regular_file(path, bytes)) << size;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text) << size;
    // The vector arrives holding three bytes and may keep that allocation, so sizes 0 and 1 are
    // allowed a capacity of 3.
    EXPECT_LE(bytes.capacity(), std::max<size_t>(size, 3)) << size;
  }
  // A file that states no size is read to its end.
  std::string status;
  ASSERT_FALSE(read_regular_file("/proc/self/status", status));
  EXPECT_NE(status.find("VmRSS:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
  fs::remove_all(dir);
}

TEST(Time, Rfc3339FractionDigits) {
  using namespace std::chrono;
  SystemTime base = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2024-03-05T07:08:09+00:00"},
      {milliseconds{120}, "2024-03-05T07:08:09.120+00:00"},
      {microseconds{1}, "2024-03-05T07:08:09.000001+00:00"},
      {nanoseconds{5}, "2024-03-05T07:08:09.000000005+00:00"},
  };
  // The fraction grows in groups of three digits and vanishes at zero: 120 ms gives .120, not .12.
  // The cast is explicit because the clock's tick is platform-defined and may be coarser than a
  // nanosecond.
  for (const auto& c : cases) EXPECT_EQ(rfc3339(base + duration_cast<system_clock::duration>(c.extra)), c.text);
  // 999 ms are dropped, not rounded up to second 10.
  EXPECT_EQ(utc_seconds(base + milliseconds{999}), "2024-03-05T07:08:09Z");
  EXPECT_EQ(compact_stamp(base), "20240305T070809");
  EXPECT_EQ(rfc3339(SystemTime{} - seconds{1}), "1969-12-31T23:59:59+00:00");
}

TEST(Uuid, RandomVersion4) {
  // The fixed 4 is the version; [89ab] are the hex digits whose top two bits are 10, the variant.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Guarded, FailureWhileHeldPoisonsTheLock) {
  Guarded<int> g(1);
  {
    // The inner scope releases the lock before it is taken again below.
    auto l = g.lock();
    ASSERT_TRUE(l.ok());
    **l = 2;
  }
  EXPECT_TRUE(g.lock().ok());
  try {
    auto l = g.lock();
    // Unwinding destroys `l` while the exception is in flight; that release, unlike the normal one
    // above, poisons the lock.
    throw std::runtime_error("fail while held");
  } catch (const std::runtime_error&) {
  }
  auto again = g.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(ForEachIndex, RunsEveryItemOnceAndAnswersTheLowestFailure) {
  struct Case {
    size_t count;
    // Order does not matter: {4000, 1200} must answer item 1200 even if item 4000 fails first.
    std::vector<size_t> failing;
    std::optional<std::string> answer;
  } cases[] = {
      {0, {}, std::nullopt},
      {1, {}, std::nullopt},
      {5000, {}, std::nullopt},
      {5000, {4000, 1200}, "item 1200"},
      {5000, {0}, "item 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.count);
    auto answer = for_each_index<std::string>(c.count, [&](size_t i) -> std::optional<std::string> {
      runs[i].fetch_add(1);
      for (size_t f : c.failing)
        if (f == i) return "item " + std::to_string(i);
      return std::nullopt;
    });
    EXPECT_EQ(answer, c.answer) << c.count;
    // Run counts are checked only when nothing fails; with a failure, only the answer is.
    if (c.failing.empty()) {
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// Batches made on the second thread reach the consumer in order; a consumer
// that wants no more stops the producer; a throw on either side reaches the
// caller without leaving a thread waiting.
TEST(ReadAhead, HandsOverInOrderAndStopsCleanly) {
  using Deliver = std::function<bool(int)>;
  // Makes a producer that ends only when a delivery is refused. It keeps a reference to the
  // counter, which must outlive the read_ahead call.
  auto endless = [](std::atomic<int>& refused) {
    return [&refused](const Deliver& deliver) {
      for (int i = 0;; ++i) {
        if (!deliver(i)) {
          ++refused;
          return;
        }
      }
    };
  };
  {
    std::vector<int> seen;
    read_ahead<int>(
        [](const Deliver& deliver) {
          for (int i = 0; i < 500; ++i) ASSERT_TRUE(deliver(i));
        },
        [&](int batch) {
          seen.push_back(batch);
          return true;
        });
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
  }
  {
    std::atomic<int> refused{0};
    std::vector<int> seen;
    read_ahead<int>(endless(refused), [&](int batch) {
      seen.push_back(batch);
      // Batch 2 is recorded before it is declined, so it still appears in `seen`.
      return batch < 2;
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(refused.load(), 1);
  }
  {
    std::vector<int> seen;
    EXPECT_THROW(read_ahead<int>(
                     [](const Deliver& deliver) {
                       deliver(0);
                       deliver(1);
                       throw std::runtime_error("gather failed");
                     },
                     [&](int batch) {
                       seen.push_back(batch);
                       return true;
                     }),
                 std::runtime_error);
    // Batches delivered before the producer's throw are still consumed.
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  }
  {
    std::atomic<int> refused{0};
    EXPECT_THROW(read_ahead<int>(endless(refused),
                                 [](int batch) -> bool {
                                   if (batch == 3) throw std::runtime_error("import failed");
                                   return true;
                                 }),
                 std::runtime_error);
    // The consumer's throw reaches the producer as one refused delivery, which lets its endless
    // loop return.
    EXPECT_EQ(refused.load(), 1);
  }
}

}  // namespace
}  // namespace kw
