// Memory and time of importing many small files through
// import_files_from_paths (walk mode), against `cp -r` of the same tree.
// Prints the resident memory of the idle process, the peak during the
// import (VmHWM, reset before it) and what is held afterwards, beside the
// aim: peak under idle + 150 MB, time within 2.5x of cp -r. The time is
// taken in rounds (KW_BENCH_ROUNDS, 3 by default), each into a fresh
// profile between two copies, and the medians are printed.
//
//   import_bench [files=100000] [work folder]
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/resources.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;
namespace shell = kw::shell;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A line of /proc/self/status in MB.
double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1000.0;
  }
  return 0;
}

// SQLite's own allocations, counted here around its allocator: the program
// turns the library's own statistics off. Installed before the first open.
struct SqliteAllocations {
  static inline sqlite3_mem_methods base{};
  static inline std::atomic<int64_t> now{0};
  static inline std::atomic<int64_t> peak{0};

  static void add(int64_t n) {
    int64_t v = now += n;
    int64_t p = peak.load();
    while (v > p && !peak.compare_exchange_weak(p, v)) {
    }
  }
  static void* allocate(int n) {
    void* p = base.xMalloc(n);
    if (p) add(base.xSize(p));
    return p;
  }
  static void release(void* p) {
    if (p) add(-base.xSize(p));
    base.xFree(p);
  }
  static void* resize(void* p, int n) {
    int64_t before = p ? base.xSize(p) : 0;
    void* q = base.xRealloc(p, n);
    if (q) add(base.xSize(q) - before);
    return q;
  }
  static void install() {
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base);
    sqlite3_mem_methods counted = base;
    counted.xMalloc = allocate;
    counted.xFree = release;
    counted.xRealloc = resize;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &counted);
  }
  static void reset_peak() { peak = now.load(); }
};

// Writing 5 to clear_refs resets the peak (VmHWM) to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// With KW_BENCH_DROP_CACHES set (root only), each timed step starts with
// the kernel's caches dropped and the source tree read back in. Creating a
// file costs more the more inodes and dentries the kernel holds (on a small
// machine their hash tables are short and the chains grow), so without this
// `cp -r` alone varies tenfold with what ran before it.
void start_from_same_caches(const fs::path& tree) {
  if (!std::getenv("KW_BENCH_DROP_CACHES")) return;
  ::sync();
  if (!(std::ofstream("/proc/sys/vm/drop_caches") << "3")) {
    fmt::print(stderr, "cannot drop the kernel's caches (not root?)\n");
    std::exit(1);
  }
  std::string buffer(4096, '\0');
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) std::ifstream(entry.path()).read(buffer.data(), buffer.size());
  }
}

struct Round {
  double import_s = 0, cp_before_s = 0, cp_after_s = 0;
  double ratio() const { return import_s / ((cp_before_s + cp_after_s) / 2); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One round: `cp -r` of the tree, the import into a fresh profile, `cp -r`
// again. The copies stay until the end: on ext4 without a journal, creating
// a file skips every inode freed in the last minutes, so a removal between
// them would slow what follows it.
Round run_round(const fs::path& tree, const fs::path& dir, bool print_memory) {
  Round round;
  auto copy_tree = [&](const char* name) {
    start_from_same_caches(tree);
    auto t = Clock::now();
    if (std::system(fmt::format("cp -r '{}' '{}'", tree.string(), (dir / name).string()).c_str()) != 0) std::exit(1);
    return seconds_since(t);
  };
  fs::create_directories(dir);
  round.cp_before_s = copy_tree("tree-cp");
  std::system("sync");

  shell::AppHandle app{shell::HostHooks{.emit = nullptr, .exit = nullptr, .data_root = nullptr}};
  shell::Dispatcher dispatcher;
  {
    auto state = std::make_unique<kw::AppState>();
    auto db = kw::db::open_index_database(dir / "profile");
    if (!db) std::exit(1);
    *state->db.lock().value() = std::move(*db);
    app.manage(std::move(state));
    auto profile = std::make_unique<kw::ProfileState>();
    *profile->dir.lock().value() = dir / "profile";
    app.manage(std::move(profile));
  }
  kw::commands::register_resource_commands(dispatcher);
  auto call = [&](const std::string& cmd, const std::string& args) {
    shell::Answer answer;
    shell::Call c{cmd, shell::Payload(*kw::json::parse(args)), shell::Responder([&](shell::Answer a) { answer = std::move(a); })};
    dispatcher.invoke(app, c);
    if (!answer.ok) {
      fmt::print(stderr, "{} failed: {}\n", cmd, answer.body);
      std::exit(1);
    }
    return answer.body;
  };
  std::string ws = kw::json::parse(call("create_workspace", R"({"params":{"name":"bench"}})"))->get("id")->as_string();

  double idle = status_mb("VmRSS:");
  SqliteAllocations::reset_peak();
  reset_peak();
  // Which kind of page makes the peak: sampled every 20 ms.
  std::atomic<bool> done{false};
  double max_anon = 0, max_file = 0, max_shmem = 0, max_threads = 0;
  std::jthread sampler([&] {
    while (!done) {
      max_anon = std::max(max_anon, status_mb("RssAnon:"));
      max_file = std::max(max_file, status_mb("RssFile:"));
      max_shmem = std::max(max_shmem, status_mb("RssShmem:"));
      max_threads = std::max(max_threads, status_mb("Threads:") * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  start_from_same_caches(tree);
  auto t = Clock::now();
  call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" + tree.string() + "\"]}");
  round.import_s = seconds_since(t);
  round.cp_after_s = copy_tree("tree-cp-after");
  done = true;
  sampler.join();
  if (print_memory) {
    double peak = status_mb("VmHWM:");
    double after = status_mb("VmRSS:");
    double sqlite_peak = static_cast<double>(SqliteAllocations::peak.load());
    double sqlite_now = static_cast<double>(SqliteAllocations::now.load());
    struct mallinfo2 heap = mallinfo2();
    fmt::print("  resident memory (first round): idle {:.1f} MB, peak {:.1f} MB (+{:.1f}, aim < +150), after {:.1f} MB\n",
               idle, peak, peak - idle, after);
    fmt::print("  of which SQLite's own allocations peak {:.1f} MB (after {:.1f}); malloc holds {:.1f} MB in use, {:.1f} MB "
               "free\n",
               sqlite_peak / 1e6, sqlite_now / 1e6, (heap.uordblks + heap.hblkhd) / 1e6, heap.fordblks / 1e6);
    fmt::print("  sampled maxima: anonymous {:.1f} MB, file {:.1f} MB, shared {:.1f} MB, {:.0f} threads\n", max_anon,
               max_file, max_shmem, max_threads);
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  SqliteAllocations::install();
  int files = argc > 1 ? std::stoi(argv[1]) : 100000;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / fmt::format("kw-import-bench-{}", ::getpid());
  int rounds = std::getenv("KW_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("KW_BENCH_ROUNDS"))) : 3;
  fs::remove_all(work);
  fs::path tree = work / "tree";
  int per_folder = 100;
  for (int i = 0; i < files; ++i) {
    fs::path dir = tree / fmt::format("d{:03}", i / per_folder / 100) / fmt::format("e{:05}", i / per_folder);
    if (i % per_folder == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("note{:06}.txt", i)) << "note " << i;
  }
  std::system("sync");

  fmt::print("\nimport of {} small files (walk mode), {} rounds\n", files, rounds);
  std::vector<double> imports, ratios;
  for (int r = 0; r < rounds; ++r) {
    Round round = run_round(tree, work / fmt::format("round{}", r), r == 0);
    fmt::print("  round {}: import {:.2f} s, cp -r {:.2f} s before it and {:.2f} s after it, ratio to their mean {:.2f}x\n",
               r + 1, round.import_s, round.cp_before_s, round.cp_after_s, round.ratio());
    std::fflush(stdout);
    imports.push_back(round.import_s);
    ratios.push_back(round.ratio());
  }
  fmt::print("  time: median import {:.2f} s, median ratio to cp -r {:.2f}x (aim < 2.5x)\n", median(imports),
             median(ratios));
  fmt::print("  before (issue 14): peak 689 MB at 100,000 files, 1.8 GB at 300,000\n");
  if (argc <= 2) fs::remove_all(work);
  return 0;
}
