// Page store benchmark. Prints, from one run on one disk, the median of 20
// small puts (a 4 KiB draft, as the editor keeps one while the person types)
// into an empty store and into one holding 250 MiB (or the MiB given), the
// first put after the store is opened again at that size, and what counting
// the whole store takes (`SUM(bytes)`), for comparison with the put.
//
// Usage: page_store_bench [MiB] [work folder]  (default: 250, a new folder under $TMPDIR)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/page_store.h"
#include "sqlite/connection.h"

namespace fs = std::filesystem;
namespace shell = kw::shell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::unique_ptr<shell::PageStore> open_store(const fs::path& file) {
  auto store = shell::PageStore::open(file);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

void put(shell::PageStore& store, std::string_view area, const std::string& key, const std::string& value) {
  auto written = store.write(area, {.puts = {{key, value}}});
  if (!written || !*written) {
    std::fprintf(stderr, "write %s: %s\n", key.c_str(), written ? "refused" : written.error().c_str());
    std::exit(1);
  }
}

double median_put_ms(shell::PageStore& store) {
  const std::string draft(4096, 'd');
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    put(store, "drafts", fmt::format("kestrelwin.profile.user-1.editor.draft.w.r{}", i % 4), draft);
    times.push_back(ms_since(start));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 250;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("kw-page-store-bench-{}", ::getpid());
  fs::create_directories(work);
  const auto file = work / shell::kPageStoreFile;
  fs::remove(file);

  auto store = open_store(file);
  const double empty = median_put_ms(*store);

  const std::string mebibyte(1024 * 1024, 'c');
  auto filling = Clock::now();
  for (int i = 0; i < mib; ++i) put(*store, "conversations", fmt::format("conversation-{}", i), mebibyte);
  const double filled_in = ms_since(filling);
  const double full = median_put_ms(*store);
  store.reset();

  store = open_store(file);
  auto first = Clock::now();
  put(*store, "drafts", "kestrelwin.profile.user-1.editor.draft.w.first", std::string(4096, 'f'));
  const double first_after_open = ms_since(first);
  store.reset();

  auto db = kw::sqlite::Connection::open(file.string());
  if (!db) return 1;
  auto count = Clock::now();
  auto total = (*db)->query_int("SELECT COALESCE(SUM(bytes), 0) FROM entries");
  const double counted = ms_since(count);

  std::printf("page store: a 4 KiB put, median of %d\n", kRounds);
  std::printf("  empty store                 %8.2f ms\n", empty);
  std::printf("  %4d MiB store               %8.2f ms  (%.2fx the empty store's; aim: about 1x)\n", mib, full, full / empty);
  std::printf("  first put after an open     %8.2f ms\n", first_after_open);
  std::printf("  counting the %d MiB store  %8.2f ms  (%lld bytes; what every put paid before the running total)\n", mib,
              counted, static_cast<long long>(total && *total ? **total : 0));
  std::printf("  (filling took %.1f s)\n", filled_in / 1000);
  db->reset();
  fs::remove_all(work);
  return 0;
}
