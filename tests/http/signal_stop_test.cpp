// A server program stopped by a signal: the stop runs on the signal thread
// while the thread that ran the server may already be tearing it down.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/signal_stop.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(1ms);
}

TEST(SignalStop, DetachingWaitsForAStopInProgress) {
  http::SignalStop signals;
  std::atomic<bool> entered{false}, released{false};
  std::atomic<int> stops{0};
  auto attached = signals.attach([&] {
    ++stops;
    entered = true;
    wait_until(released);
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  wait_until(entered);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    released = true;
  });
  attached.reset();
  // Detaching returned only once the stop had ended.
  EXPECT_TRUE(released.load());
  release.join();
  EXPECT_EQ(stops.load(), 1);
}

// The stop runs on past the moment the server's run() returns (as a post
// into the server's event loop does): the server must outlive it.
TEST(SignalStop, AServerStoppedFromTheSignalThreadOutlivesTheStop) {
  http::SignalStop signals;
  for (int round = 0; round < 5; ++round) {
    auto server = std::make_unique<http::Server>();
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    std::atomic<int> port_seen{0};
    auto attached = signals.attach([s = server.get(), &port_seen] {
      s->stop();
      std::this_thread::sleep_for(20ms);
      port_seen = s->port();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    server->run();
    attached.reset();
    EXPECT_EQ(port_seen.load(), server->port());
    server.reset();
  }
}

// The real programs, stopped with SIGTERM as soon as they listen, many times:
// each must end without a sanitizer report (ServerProcess fails the test
// with the program's standard error when one does).
struct Program {
  std::string name;
  std::vector<std::string> argv;
  const char* listening;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class StoppedAtOnce : public ::testing::TestWithParam<Program> {};

TEST_P(StoppedAtOnce, EndsCleanlyEveryTime) {
  TempDir dir;
  for (int round = 0; round < 5; ++round) {
    auto folder = dir.path() / std::to_string(round);
    std::filesystem::create_directories(folder);
    auto argv = GetParam().argv;
    if (GetParam().name == "platform") argv.insert(argv.end(), {"--data-dir", (folder / "data").string()});
    // Each server runs only with a secret for its requests, as the program gives it.
    ServerProcess program(argv,
                          {{"TORVA_DATA_ROOT", (folder / "data").string()},
                           {"TORVA_BACKEND_SECRET", "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"},
                           {"KESTRELWIN_PLATFORM_SECRET", "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"}},
                          folder / "out.txt", folder / "err.txt", std::regex(GetParam().listening));
    ASSERT_GT(program.port(), 0) << read_child_stderr(folder / "err.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, StoppedAtOnce,
                         ::testing::Values(Program{"backend", {KW_TORVA_BACKEND_BIN}, R"(listening on 127\.0\.0\.1:(\d+))"},
                                           Program{"platform", {KW_PLATFORM_BIN, "--port", "0"},
                                                   R"(listening http://127\.0\.0\.1:(\d+))"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kw::testing
