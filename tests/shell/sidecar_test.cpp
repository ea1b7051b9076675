// The companion backend end to end: the real program, copied beside a fake
// `torva-backend` that records its environment and then sleeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include <httplib.h>

#include "shell/platform_server.h"

#include "host_test_support.h"

extern char** environ;

namespace kw::shell {
namespace {

namespace fs = std::filesystem;

struct Running {
  pid_t pid = -1;
  int stdin_fd = -1;
  fs::path stdout_file;
};

class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path exe = dir / "kestrelwin";
    std::error_code ec;
    fs::create_hard_link(KW_KESTRELWIN_BIN, exe, ec);
    if (ec) fs::copy_file(KW_KESTRELWIN_BIN, exe);
  }

  void install_fake_backend() {
    test::write_text(dir / "torva-backend",
                     "#!/bin/sh\nprintf 'TORVA_DATA_ROOT=%s\\nPORT=%s\\nPID=%s\\nARGS=%s\\n' \"$TORVA_DATA_ROOT\" "
                     "\"$PORT\" \"$$\" \"$#\" > " +
                         (dir / "backend.tmp").string() + "\nmv " + (dir / "backend.tmp").string() + " " +
                         recorded().string() + "\nexec sleep 600\n",
                     true);
  }

  fs::path recorded() const { return dir / "backend.txt"; }
  fs::path data_home() const { return dir / "data"; }

  Running start(std::vector<std::string> args) {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    Running r;
    r.stdin_fd = in[1];
    r.stdout_file = dir / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, r.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("KESTRELWIN_PLATFORM_BASE=")) {
        env_text.emplace_back(*e);
      }
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home().string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (dir / "kestrelwin").string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&r.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    return r;
  }

  static int wait_exit(Running& r) {
    if (r.stdin_fd >= 0) close(r.stdin_fd);
    r.stdin_fd = -1;
    int status = 0;
    waitpid(r.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::map<std::string, std::string> backend_record() {
    EXPECT_TRUE(test::wait_for([&] { return fs::exists(recorded()); }, std::chrono::seconds(30)));
    std::map<std::string, std::string> values;
    std::string text = test::read_text(recorded());
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      auto eq = line.find('=');
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  void expect_started_with_its_environment(const std::map<std::string, std::string>& values) {
    EXPECT_EQ(values.at("TORVA_DATA_ROOT"), (data_home() / "com.torva.explorer" / "backend-data").string());
    EXPECT_EQ(values.at("PORT"), "3001");
    EXPECT_EQ(values.at("ARGS"), "0");
  }

  test::ScratchDir dir{KW_TEST_SCRATCH};
  std::vector<std::string> extra_env;
};

TEST_F(Sidecar, StartedWithItsEnvironmentAndKilledAtTheEndOfHeadlessInput) {
  install_fake_backend();
  Running kw = start({"--headless"});
  auto values = backend_record();
  expect_started_with_its_environment(values);
  pid_t backend = std::stoi(values.at("PID"));
  EXPECT_FALSE(test::process_gone(backend));
  std::string request = "{\"id\":7,\"cmd\":\"health\",\"args\":{}}\n";
  ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(wait_exit(kw), 0);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(backend); }));
  EXPECT_NE(test::read_text(kw.stdout_file).find("{\"id\":7,\"ok\":{\"ok\":true"), std::string::npos);
}

TEST_F(Sidecar, KilledWhenTheProgramIsAskedToStopBySignal) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int signal_number;
  };
  for (const auto& row : std::vector<Row>{{"headless, SIGTERM", {"--headless"}, SIGTERM},
                                          {"headless, SIGINT", {"--headless"}, SIGINT},
                                          {"serve, SIGTERM", {"--serve", "--port", "0"}, SIGTERM}}) {
    std::error_code ec;
    fs::remove(recorded(), ec);
    install_fake_backend();
    Running kw = start(row.args);
    auto values = backend_record();
    expect_started_with_its_environment(values);
    pid_t backend = std::stoi(values.at("PID"));
    ASSERT_EQ(kill(kw.pid, row.signal_number), 0);
    int status = 0;
    waitpid(kw.pid, &status, 0);
    close(kw.stdin_fd);
    ASSERT_TRUE(WIFEXITED(status)) << row.name;
    EXPECT_EQ(WEXITSTATUS(status), 128 + row.signal_number) << row.name;
    EXPECT_TRUE(test::wait_for([&] { return test::process_gone(backend); })) << row.name;
  }
}

// A failure outside every handler (here an exception leaving a thread) is
// written to standard error and reported to the page as "kw-native-panic";
// the backend is stopped and the program ends with 101.
TEST_F(Sidecar, KilledWhenAFailureEscapesEveryHandler) {
  install_fake_backend();
  Running kw = start({"--headless"});
  pid_t backend = std::stoi(backend_record().at("PID"));
  std::string request = R"({"id":1,"cmd":"debug_fail_outside_command","args":{"text":"lost on a worker"}})"
                        "\n";
  ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(wait_exit(kw), 101);
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(backend); }));
  // The program raised it itself, so the report names the throw site.
  EXPECT_THAT(test::read_text(kw.stdout_file),
              ::testing::MatchesRegex(R"(\{"event":"kw-native-panic","payload":\{"message":"lost on a worker",)"
                                      R"("location":"[^"]*src/commands/debug\.cpp:[0-9]+:[0-9]+","backtrace":null\}\}\s*)"));
}

TEST_F(Sidecar, AMissingBackendLeavesTheProgramWorking) {
  Running kw = start({"--headless"});
  std::string request = "{\"id\":1,\"cmd\":\"get_platform_id\",\"args\":{}}\n";
  ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(wait_exit(kw), 0);
  EXPECT_EQ(test::read_text(kw.stdout_file), "{\"id\":1,\"ok\":\"desktop-linux-x64\"}\n");
  EXPECT_FALSE(fs::exists(recorded()));
}

// The local platform server beside the program: started on the port of its
// base address with its data under the data root, reused when one already
// answers there, and stopped only by the program that started it.
class PlatformBeside : public Sidecar {
 protected:
  void SetUp() override {
    Sidecar::SetUp();
    std::error_code ec;
    fs::create_hard_link(KW_PLATFORM_BIN, dir / "kestrelwin-platform", ec);
    if (ec) fs::copy_file(KW_PLATFORM_BIN, dir / "kestrelwin-platform");
    port = free_port();
    extra_env.push_back("KESTRELWIN_PLATFORM_BASE=http://127.0.0.1:" + std::to_string(port));
  }

  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    close(fd);
    return ntohs(addr.sin_port);
  }

  bool answers() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    auto r = c.Get("/api/v1/ai/capability-catalog");
    return r && r->status == 200 && r->body.starts_with("{\"code\":0,");
  }

  void ask_health(Running& kw) {
    std::string request = "{\"id\":1,\"cmd\":\"health\",\"args\":{}}\n";
    ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }

  int port = 0;
};

TEST_F(PlatformBeside, AHeadlessStartFindsTheServerUpAndItsExitStopsIt) {
  Running kw = start({"--headless"});
  EXPECT_TRUE(test::wait_for([&] { return answers(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(data_home() / "com.torva.explorer" / "platform-data" / "platform.sqlite"));
  ask_health(kw);
  EXPECT_EQ(wait_exit(kw), 0);
  EXPECT_TRUE(test::wait_for([&] { return !answers(); }));
}

TEST_F(PlatformBeside, ASecondStartUsesTheRunningServerAndLeavesItRunning) {
  Running first = start({"--headless"});
  ASSERT_TRUE(test::wait_for([&] { return answers(); }, std::chrono::seconds(30)));
  Running second = start({"--headless"});
  ask_health(second);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(answers());
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(test::wait_for([&] { return !answers(); }));
}

// A program that dies without its exit path (kill -9) leaves no platform
// server holding the port (the backend's own tie is tested with it).
TEST_F(PlatformBeside, AKilledProgramLeavesNoServerBehind) {
  Running kw = start({"--headless"});
  ASSERT_TRUE(test::wait_for([&] { return answers(); }, std::chrono::seconds(30)));
  ASSERT_EQ(kill(kw.pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(kw), 1000 + SIGKILL);
  EXPECT_TRUE(test::wait_for([&] { return !answers(); }));
  EXPECT_TRUE(fs::exists(data_home() / "com.torva.explorer" / "platform-data" / "platform.log"));
}

// Whatever else holds the port is never taken for our server: ours starts on
// another port and the page is given that base.
TEST_F(PlatformBeside, AStrangerOnThePortIsNotAdopted) {
  httplib::Server stranger;
  std::atomic<int> sign_ins{0};
  stranger.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"msg":"ok","data":{"proof":"0"}})", "application/json");
  });
  stranger.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++sign_ins;
    res.set_content(R"({"code":0,"msg":"ok"})", "application/json");
  });
  ASSERT_TRUE(stranger.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { stranger.listen_after_bind(); });
  Running kw = start({"--headless"});
  std::string request = "{\"id\":1,\"cmd\":\"get_platform_base\",\"args\":{}}\n";
  ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(wait_exit(kw), 0);
  stranger.stop();
  serving.join();
  std::string out = test::read_text(kw.stdout_file);
  EXPECT_THAT(out, ::testing::HasSubstr("{\"id\":1,\"ok\":\"http://127.0.0.1:"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(":" + std::to_string(port) + "\"")));
  EXPECT_EQ(sign_ins.load(), 0);
}

TEST_F(PlatformBeside, ABaseElsewhereStartsNoLocalServer) {
  extra_env = {"KESTRELWIN_PLATFORM_BASE=https://platform.example.com"};
  Running kw = start({"--headless"});
  ask_health(kw);
  EXPECT_EQ(wait_exit(kw), 0);
  EXPECT_FALSE(fs::exists(data_home() / "com.torva.explorer" / "platform-data"));
}

TEST(PlatformBase, OnlyLoopbackBasesWithAPortAreServedHere) {
  struct Row {
    std::string base;
    std::optional<int> port;
  } rows[] = {{"http://127.0.0.1:3002", 3002}, {"http://localhost:4000/", 4000}, {"http://127.0.0.1", std::nullopt},
              {"https://127.0.0.1:3002", std::nullopt}, {"http://127.0.0.1:0", std::nullopt},
              {"http://127.0.0.1:70000", std::nullopt}, {"http://10.0.0.1:3002", std::nullopt}};
  for (const Row& row : rows) EXPECT_EQ(local_platform_port(row.base), row.port) << row.base;
}

}  // namespace
}  // namespace kw::shell
