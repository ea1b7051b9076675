// The page's store through the real program (`kestrelwin --serve`), as the
// page calls it. Prints:
//  - six writes of a large value sent at once (4 puts of 63 MiB each: 252
//    MiB a call, into the same keys, so the store stays at 252 MiB): how
//    long they took, how many were answered written, the program's peak
//    resident memory before and after them, and `health` called every
//    50 ms meanwhile (how many answered, the slowest);
//  - a start of the program on an empty store, on that one, and on that
//    one with the settings filled to their bound (1 MiB values until one is
//    refused): how long `page_store_open` and the first `page_store_write`
//    of a 4 KiB draft take after it.
//
// Usage: page_store_serve_bench [MiB a put]  (default 63; the program is
// KESTRELWIN_BIN, else the one built beside this bench)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/page_store.h"
#include "support/serve_session.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kw::testing::ServerProcess;

namespace {

constexpr int kWriters = 6;
constexpr int kPutsPerWrite = 4;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A line of /proc/<pid>/status ("VmHWM", "VmRSS") in MiB.
long status_mib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1) / 1024;
  }
  return -1;
}

// The body of the reply, or empty when the connection ended first.
std::string read_body(int fd) { return kw::testing::read_reply(fd, std::chrono::minutes(10)).body; }

class Program {
 public:
  explicit Program(const fs::path& home)
      : home_(home),
        process_({program(), "--serve", "--port", "0"}, {{"XDG_DATA_HOME", home.string()}, {"HOME", home.string()}},
                 home.parent_path() / "out.txt", home.parent_path() / "err.txt",
                 std::regex(kw::testing::kServingLine)),
        cookie_(process_.port() ? kw::testing::serve_cookie_line(process_) : "") {
    if (cookie_.empty()) {
      std::fprintf(stderr, "the program did not start\n");
      std::exit(1);
    }
  }

  static std::string program() {
    const char* bin = std::getenv("KESTRELWIN_BIN");
    return bin && *bin ? bin : KW_KESTRELWIN_BIN;
  }

  std::string request(const std::string& command, const std::string& body) const {
    return "POST /__kestrel/invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string call(const std::string& command, const std::string& body) const {
    kw::UniqueFd fd = kw::testing::connect_to_loopback(process_.port());
    if (!fd.valid() || !kw::testing::send_text(fd.get(), request(command, body))) return {};
    return read_body(fd.get());
  }

  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }

 private:
  fs::path home_;
  ServerProcess process_;
  std::string cookie_;
};

std::string write_body(const std::string& area, const std::vector<std::pair<std::string, std::string>>& puts) {
  std::string body = R"({"area":")" + area + R"(","puts":[)";
  for (size_t i = 0; i < puts.size(); ++i) {
    if (i) body += ',';
    body += R"({"key":")" + puts[i].first + R"(","content":")" + puts[i].second + "\"}";
  }
  return body + "]}";
}

void large_writes_at_once(const Program& program, size_t put_bytes) {
  std::vector<std::string> requests;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::pair<std::string, std::string>> puts;
    for (int p = 0; p < kPutsPerWrite; ++p) {
      puts.emplace_back(fmt::format("large-{}", p), std::string(put_bytes, static_cast<char>('a' + w)));
    }
    requests.push_back(program.request("page_store_write", write_body("conversations", puts)));
  }
  const long before = status_mib(program.pid(), "VmHWM");
  std::atomic<int> written{0}, finished{0};
  std::vector<double> health_ms;
  int health_failed = 0;
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (const auto& r : requests) {
    writers.emplace_back([&, &r = r] {
      kw::UniqueFd fd = kw::testing::connect_to_loopback(program.port());
      if (fd.valid() && kw::testing::send_text(fd.get(), r) &&
          read_body(fd.get()) == R"({"ok":{"written":true}})") {
        ++written;
      }
      ++finished;
    });
  }
  while (finished.load() < kWriters) {
    auto asked = Clock::now();
    if (program.call("health", "{}").starts_with("{\"ok\":")) health_ms.push_back(ms_since(asked));
    else ++health_failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : writers) t.join();
  const double took = ms_since(start);
  std::sort(health_ms.begin(), health_ms.end());
  std::printf("six writes of %d x %zu MiB at once\n", kPutsPerWrite, put_bytes >> 20);
  std::printf("  all answered in              %8.1f s, %d of %d written\n", took / 1000, written.load(), kWriters);
  std::printf("  peak resident memory         %8ld MiB before, %ld MiB after\n", before,
              status_mib(program.pid(), "VmHWM"));
  std::printf("  health meanwhile             %zu answered (median %.1f ms, slowest %.1f ms), %d unanswered\n",
              health_ms.size(), health_ms.empty() ? 0.0 : health_ms[health_ms.size() / 2],
              health_ms.empty() ? 0.0 : health_ms.back(), health_failed);
}

// page_store_open, then a 4 KiB draft's first write, on a program just
// started. What the last program wrote is put on disk first, so that its
// write-back does not land on this program's first write.
void open_and_first_put(const fs::path& home, const char* what) {
  ::sync();
  Program program(home);
  auto opening = Clock::now();
  const size_t settings_bytes = program.call("page_store_open", "{}").size();
  const double opened = ms_since(opening);
  auto putting = Clock::now();
  std::string answer = program.call(
      "page_store_write", write_body("drafts", {{"kestrelwin.profile.user-1.editor.draft.w.r", std::string(4096, 'd')}}));
  const double put = ms_since(putting);
  std::printf("  %-28s open %8.1f ms (%zu bytes answered), first put %7.1f ms%s\n", what, opened, settings_bytes, put,
              answer == R"({"ok":{"written":true}})" ? "" : " (refused)");
}

// The settings area to its bound, in values of 1 MiB (as many as it takes).
void fill_settings(const Program& program) {
  const std::string mebibyte(1 << 20, 's');
  for (int i = 0;; ++i) {
    std::string answer = program.call("page_store_write", write_body("settings", {{fmt::format("s-{}", i), mebibyte}}));
    if (answer != R"({"ok":{"written":true}})") return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t put_mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 63;
  kw::testing::TempDir dir;
  const fs::path empty_home = dir.path() / "empty" / "home";
  const fs::path full_home = dir.path() / "full" / "home";
  fs::create_directories(empty_home);
  fs::create_directories(full_home);
  {
    Program program(full_home);
    large_writes_at_once(program, put_mib << 20);
  }
  std::printf("a start of the program\n");
  open_and_first_put(empty_home, "empty store");
  open_and_first_put(full_home, "252 MiB of conversations");
  {
    Program program(full_home);
    fill_settings(program);
  }
  open_and_first_put(full_home, "and the settings at their bound");
  return 0;
}
