// Opening a data profile through the real command: `switch_data_profile`
// on the command pool, as the page sends it, against a generated profile.
// Prints, beside each aim, the median of the command, the floor (opening
// the index file and counting its rows on the calling thread), a forced
// full-text rebuild for comparison, and the resident memory of the process
// with the profile open.
//
// The memory figures come from a fresh process (this program run again with
// --memory), so that generating the profile does not count: resident
// memory with the profile open, then after a burst of searches and filters.
//
//   profile_bench [resources=100000] [--million]  (--million: 1,000,000)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "commands/registry.h"
#include "common/generated_index.h"
#include "index/database.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kw::bench::check;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident set of this process in MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct App {
  fs::path root;
  kw::shell::AppHandle app;
  kw::shell::Dispatcher dispatcher;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<kw::shell::Answer> answer;

  explicit App(fs::path data_root)
      : root(std::move(data_root)),
        app(kw::shell::HostHooks{.emit = nullptr, .exit = nullptr,
                                 .data_root = [this]() -> kw::Result<fs::path, std::string> { return root; }}) {
    kw::commands::register_all_commands(dispatcher);
    check(kw::startup::prepare_app(app).ok(), "start-up");
  }

  // Sends one command and waits for its answer, as the page does.
  // A refusal ends the program unless `refusal_ok` (the filter's cool-down).
  std::string call(const std::string& name, const std::string& args, bool refusal_ok = false) {
    {
      std::lock_guard l(mutex);
      answer.reset();
    }
    kw::shell::Call c{name, *kw::json::parse(args), kw::shell::Responder([this](kw::shell::Answer a) {
                        std::lock_guard l(mutex);
                        answer = std::move(a);
                        cv.notify_all();
                      })};
    check(dispatcher.invoke(app, c), "dispatch");
    std::unique_lock l(mutex);
    cv.wait(l, [&] { return answer.has_value(); });
    if (!answer->ok && !refusal_ok) {
      fmt::print(stderr, "{} failed: {}\n", name, answer->body);
      std::exit(1);
    }
    return answer->body;
  }
};

// Opens the profile under `data_root` in this fresh process and prints its
// resident memory idle, then after a burst of searches and filters.
int measure_memory(const fs::path& data_root) {
  App app(data_root);
  double before = rss_mib();
  app.call("switch_data_profile", R"({"req":{"profileKey":"user-bench"}})");
  std::string ws(kw::bench::kWorkspace);
  for (int i = 0; i < 3; ++i) app.call("search_resource_nodes", R"({"workspaceId":")" + ws + R"(","query":"zephyrine"})");
  double open = rss_mib();
  const char* terms[] = {"report", "会议纪要", "budget plan", "re", "合同", "zephyrine", "龙卷风暴", "audit"};
  auto burst = [&] {
    for (int round = 0; round < 25; ++round) {
      for (const char* term : terms) {
        app.call("search_resource_nodes", R"({"workspaceId":")" + ws + R"(","query":")" + term + R"(","limit":200})");
      }
      app.call("filter_resources_command",
               R"({"request":{"workspaceId":")" + ws + R"(","template":"by_type","docType":"contract"}})", true);
      // Past 1,000 matches by_party reads its candidates on several connections.
      app.call("filter_resources_command",
               R"({"request":{"workspaceId":")" + ws + R"(","template":"by_party","query":"report"}})", true);
    }
    return rss_mib();
  };
  double first = burst();
  double second = burst();
  double third = burst();
  fmt::print("resident memory (fresh process): {:.1f} MiB before the switch, {:.1f} MiB with the profile open "
             "(aim < 100); after bursts of 250 searches and filters: {:.1f}, {:.1f}, {:.1f} MiB (aim: no growth; "
             "the page caches fill to their caps: 56 MiB, and 4 MiB for each of up to three readers)\n",
             before, open, first, second, third);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--memory") return measure_memory(argv[2]);
  int64_t count = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--million") count = 1000000;
    else count = std::stoll(std::string(a));
  }
  double aim_ms = count >= 1000000 ? 2000 : 300;
  fs::path work = fs::temp_directory_path() / fmt::format("kw-profile-bench-{}", ::getpid());
  fs::path data_root = work / "root";
  fs::path profile = data_root / "profiles" / "user-bench";

  auto start = Clock::now();
  {
    auto db = kw::db::open_index_database(profile);
    check(db.ok(), "create index");
    kw::bench::generate(**db, count);
  }
  fmt::print("profile of {} resources generated in {:.0f} ms ({})\n", count, ms_since(start), profile.string());

  // The floor: the index file opened and its rows counted, on this thread.
  std::vector<double> floor;
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    auto db = kw::db::open_index_database(profile);
    check(db.ok(), "open index");
    check((*db)->query_int("SELECT COUNT(*) FROM resources").ok(), "count");
    floor.push_back(ms_since(start));
  }

  App app(data_root);
  double idle_rss = rss_mib();
  std::vector<double> switches;
  double open_rss = 0;
  for (int i = 0; i < 7; ++i) {
    start = Clock::now();
    app.call("switch_data_profile", R"({"req":{"profileKey":"user-bench"}})");
    switches.push_back(ms_since(start));
    open_rss = rss_mib();
    app.call("unload_data_profile", "{}");
  }
  double first = switches.front();

  // What the open cost before it learnt to keep a table in step.
  start = Clock::now();
  {
    auto db = kw::db::open_index_database(profile);
    check(db.ok() && kw::db::rebuild_full_text(**db).ok(), "rebuild");
  }
  double rebuild_ms = ms_since(start);

  fmt::print("\n{:<44} {:>10} {:>10}\n", "", "ms", "aim ms");
  fmt::print("{:<44} {:>10.1f} {:>10.0f}\n", "switch_data_profile, median of 7", median(switches), aim_ms);
  fmt::print("{:<44} {:>10.1f}\n", "switch_data_profile, first", first);
  fmt::print("{:<44} {:>10.1f}\n", "floor: open + count on this thread", median(floor));
  fmt::print("{:<44} {:>10.1f}\n", "open with a forced full-text rebuild", rebuild_ms);
  fmt::print("{:<44} {:>10}\n", "before (issue 14): switch at 100,000", "4960");
  fmt::print("\nresident memory of this process (it generated the profile): {:.1f} MiB before the first switch, "
             "{:.1f} MiB with the profile open\n",
             idle_rss, open_rss);
  std::fflush(stdout);
  (void)std::system(fmt::format("'{}' --memory '{}'", fs::canonical("/proc/self/exe").string(), data_root.string()).c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
