// The companion backend end to end: the real program, copied beside a fake
// `torva-backend` that records its environment and then sleeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "json/reader.h"
#include "platform/platform_process.h"
#include "shell/platform_server.h"
#include "shell/sidecar.h"
#include "common/unique_fd.h"
#include "support/program_environment.h"
#include "support/serve_session.h"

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
                     "#!/bin/sh\nprintf 'TORVA_DATA_ROOT=%s\\nPORT=%s\\nLISTEN_FD=%s\\nPID=%s\\nARGS=%s\\nPAGES=%s\\nSECRET=%s\\n' "
                     "\"$TORVA_DATA_ROOT\" \"$PORT\" \"$TORVA_LISTEN_FD\" \"$$\" \"$#\" \"$TORVA_PAGE_ORIGINS\" "
                     "\"$TORVA_BACKEND_SECRET\" > " +
                         (dir / "backend.tmp").string() + "\nmv " + (dir / "backend.tmp").string() + " " +
                         recorded().string() + "\nexec sleep 600\n",
                     true);
  }

  fs::path recorded() const { return dir / "backend.txt"; }
  fs::path data_home() const { return dir / "data"; }

  Running start(std::vector<std::string> args, const char* stdout_name = "stdout.txt") {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    Running r;
    r.stdin_fd = in[1];
    r.stdout_file = dir / stdout_name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, r.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test's own settings, and those of extra_env, replace the runner's.
    std::vector<std::string> own{"XDG_DATA_HOME=" + data_home().string()};
    own.insert(own.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> env_text = kw::testing::inherited_program_environment(own);
    std::vector<char*> envp = kw::testing::environment_block(env_text);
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

  // The tests' programs get TORVA_BACKEND_PORT=0, so the port is any free one.
  void expect_started_with_its_environment(const std::map<std::string, std::string>& values) {
    EXPECT_EQ(values.at("TORVA_DATA_ROOT"), (data_home() / "com.torva.explorer" / "backend-data").string());
    EXPECT_GT(std::atoi(values.at("PORT").c_str()), 0);
    EXPECT_NE(values.at("PORT"), "3001");
    EXPECT_EQ(values.at("LISTEN_FD"), "3");
    EXPECT_EQ(values.at("ARGS"), "0");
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

  static void ask(Running& kw, int id, const std::string& command) {
    std::string request = fmt::format(R"({{"id":{},"cmd":"{}","args":{{}}}})", id, command) + "\n";
    ASSERT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }

  // The answer line of request `id`, once the program has written it.
  static std::string answer_of(Running& kw, int id) {
    std::string head = fmt::format(R"({{"id":{},)", id);
    std::string out;
    test::wait_for([&] { return (out = test::read_text(kw.stdout_file)).find(head) != std::string::npos; },
                   std::chrono::seconds(30));
    size_t at = out.find(head);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  test::ScratchDir dir{KW_TEST_SCRATCH};
  std::vector<std::string> extra_env;
};

TEST_F(Sidecar, StartedWithItsEnvironmentAndKilledAtTheEndOfHeadlessInput) {
  install_fake_backend();
  Running kw = start({"--headless"});
  auto values = backend_record();
  expect_started_with_its_environment(values);
  EXPECT_EQ(values.at("PAGES"), "") << "no page beside the window's";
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

// The address that --serve prints, once it has printed it.
std::string serve_address(const fs::path& stdout_file) {
  static const std::regex serving(R"(serving (http://127\.0\.0\.1:[0-9]+/#code=[0-9a-f]+))");
  std::smatch found;
  std::string out;
  test::wait_for([&] { return std::regex_search(out = test::read_text(stdout_file), found, serving); },
                 std::chrono::seconds(30));
  return found.empty() ? std::string() : found[1].str();
}

// The origin of the page that --serve prints, once it has printed it.
std::string serve_origin(const fs::path& stdout_file) {
  std::string address = serve_address(stdout_file);
  return address.substr(0, address.find("/#"));
}

// The serve host binds its page's address before the helpers start, so the
// backend is told to let in that page.
TEST_F(Sidecar, TheServePageIsNamedToTheBackend) {
  install_fake_backend();
  Running kw = start({"--serve", "--port", "0"});
  auto values = backend_record();
  std::string origin = serve_origin(kw.stdout_file);
  ASSERT_FALSE(origin.empty());
  EXPECT_EQ(values.at("PAGES"), origin);
  ASSERT_EQ(kill(kw.pid, SIGTERM), 0);
  wait_exit(kw);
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

// The page is given the backend's address only once a backend was started
// on it: the port asked for when it is free, else any free one, never the
// port that something else already holds.
TEST_F(Sidecar, ThePageIsGivenThePortHandedToTheBackend) {
  UniqueFd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(listen(taken.get(), 8), 0);
  ASSERT_EQ(getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string taken_port = std::to_string(ntohs(addr.sin_port));
  struct Row {
    const char* name;
    std::string asked;
  } rows[] = {{"any free port", "0"}, {"a port already taken", taken_port}};
  for (const Row& row : rows) {
    std::error_code ec;
    fs::remove(recorded(), ec);
    install_fake_backend();
    extra_env = {"TORVA_BACKEND_PORT=" + row.asked};
    Running kw = start({"--headless"});
    auto values = backend_record();
    const std::string port = values.at("PORT");
    EXPECT_NE(port, taken_port) << row.name;
    EXPECT_EQ(values.at("LISTEN_FD"), "3") << row.name;
    // The page gets the address with the run's secret, which the backend
    // got in its environment, never on its command line.
    const std::string secret = values.at("SECRET");
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << row.name << ": " << secret;
    EXPECT_EQ(values.at("ARGS"), "0") << row.name;
    ask(kw, 1, "get_backend_base");
    EXPECT_EQ(answer_of(kw, 1),
              R"({"id":1,"ok":{"base":"http://127.0.0.1:)" + port + R"(","secret":")" + secret + R"("}})")
        << row.name;
    // The backend holds the socket the program bound: it takes connections.
    httplib::Client c("127.0.0.1", std::atoi(port.c_str()));
    c.set_connection_timeout(2);
    c.set_read_timeout(1);
    EXPECT_EQ(c.Get("/").error(), httplib::Error::Read) << row.name;
    EXPECT_EQ(wait_exit(kw), 0);
  }
}

// Without a backend or a platform server of its own the program runs on, and
// the page is given no address for them (nothing that answers on their
// ports instead).
TEST_F(Sidecar, AMissingBackendLeavesTheProgramWorking) {
  extra_env = {"KESTRELWIN_PLATFORM_BASE=http://127.0.0.1:" + std::to_string(free_port())};
  Running kw = start({"--headless"});
  ask(kw, 1, "get_platform_id");
  ask(kw, 2, "get_backend_base");
  ask(kw, 3, "get_platform_base");
  // Answers may come in any order.
  EXPECT_EQ(answer_of(kw, 1), R"({"id":1,"ok":"desktop-linux-x64"})");
  EXPECT_EQ(answer_of(kw, 2), R"({"id":2,"err":")" + std::string(kNoSidecar) + R"("})");
  EXPECT_EQ(answer_of(kw, 3), R"({"id":3,"err":")" + std::string(kNoPlatformServer) + R"("})");
  EXPECT_EQ(wait_exit(kw), 0);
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


  bool answers() { return answers_on(port); }
  // Whether our platform server listens there: without the run's secret it
  // answers a refusal of its own.
  static bool answers_on(int on) {
    httplib::Client c("127.0.0.1", on);
    c.set_connection_timeout(1);
    auto r = c.Get("/api/v1/ai/capability-catalog");
    return r && r->status == 401 && r->body.starts_with("{\"code\":401,");
  }

  // The port of the platform base a running program gives its page.
  static int served_port(Running& kw) {
    std::string request = "{\"id\":7,\"cmd\":\"get_platform_base\",\"args\":{}}\n";
    EXPECT_EQ(write(kw.stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    constexpr std::string_view kAnswer = "{\"id\":7,\"ok\":{\"base\":\"http://127.0.0.1:";
    std::string out;
    test::wait_for([&] { return (out = test::read_text(kw.stdout_file)).find(kAnswer) != std::string::npos; },
                   std::chrono::seconds(30));
    size_t at = out.find(kAnswer);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + kAnswer.size());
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

// A second program on the same data folder starts a server of its own on
// another port, which goes on serving it when the first program ends.
TEST_F(PlatformBeside, ASecondProgramServesItselfAndOutlivesTheFirst) {
  Running first = start({"--headless"});
  ASSERT_TRUE(test::wait_for([&] { return answers(); }, std::chrono::seconds(30)));
  Running second = start({"--headless"}, "second.txt");
  int second_port = served_port(second);
  ASSERT_NE(second_port, 0);
  EXPECT_NE(second_port, port);
  EXPECT_TRUE(test::wait_for([&] { return answers_on(second_port); }, std::chrono::seconds(30)));
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(test::wait_for([&] { return !answers(); }));
  EXPECT_TRUE(answers_on(second_port));
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(test::wait_for([&] { return !answers_on(second_port); }));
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

// Whatever else holds the port is never taken for our server, not even a
// relay to a real server of this data folder: ours starts on another port
// and the page is given that base.
TEST_F(PlatformBeside, NothingAlreadyOnThePortIsAdopted) {
  auto data_folder = data_home() / "com.torva.explorer" / "platform-data";
  fs::create_directories(data_folder);
  test::PlatformProcess real(data_folder);
  ASSERT_GT(real.port(), 0);
  struct Row {
    const char* name;
    bool relays;
  } rows[] = {{"a stranger with a made-up answer", false}, {"a relay to this folder's own server", true}};
  for (const Row& row : rows) {
    httplib::Server squatter;
    std::atomic<int> sign_ins{0};
    squatter.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      if (!row.relays) return res.set_content(R"({"code":0,"msg":"ok","data":{"proof":"0"}})", "application/json");
      httplib::Client to_real("127.0.0.1", real.port());
      auto relayed = to_real.Get(req.target);
      if (relayed) res.status = relayed->status, res.set_content(relayed->body, "application/json");
    });
    squatter.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++sign_ins;
      res.set_content(R"({"code":0,"msg":"ok"})", "application/json");
    });
    ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", port)) << row.name;
    std::thread serving([&] { squatter.listen_after_bind(); });
    Running kw = start({"--headless"});
    int served = served_port(kw);
    EXPECT_NE(served, 0) << row.name;
    EXPECT_NE(served, port) << row.name;
    EXPECT_TRUE(test::wait_for([&] { return answers_on(served); }, std::chrono::seconds(30))) << row.name;
    EXPECT_EQ(wait_exit(kw), 0);
    squatter.stop();
    serving.join();
    EXPECT_EQ(sign_ins.load(), 0) << row.name;
  }
}

// The platform server a serve host starts lets in that host's page and no
// other page on this machine, and nothing at all, whatever its Origin,
// without the run's secret that the program gives its page.
TEST_F(PlatformBeside, TheServePageAndNoOtherLocalPageIsLetIn) {
  Running kw = start({"--serve", "--port", "0"});
  std::string origin = serve_origin(kw.stdout_file);
  ASSERT_FALSE(origin.empty());
  ASSERT_TRUE(test::wait_for([&] { return answers(); }, std::chrono::seconds(30)));
  // The secret the program gives its page, asked for as the page asks.
  std::string address = serve_address(kw.stdout_file);
  int serve_port = std::stoi(address.substr(address.rfind(':') + 1));
  std::string cookie = kw::testing::serve_cookie_line(serve_port, address.substr(address.find("#code=") + 6));
  ASSERT_FALSE(cookie.empty());
  httplib::Client page("127.0.0.1", serve_port);
  auto given = page.Post("/__kestrel/invoke/get_platform_base",
                         httplib::Headers{{"Cookie", cookie.substr(8, cookie.size() - 10)}}, "{}", "application/json");
  ASSERT_TRUE(given);
  auto answer = json::parse(given->body);
  ASSERT_TRUE(answer.ok()) << given->body;
  const json::Value* secret = answer->get("ok") ? answer->get("ok")->get("secret") : nullptr;
  ASSERT_TRUE(secret && secret->is_string() && secret->as_string().size() == 64) << given->body;
  struct Row {
    std::string origin;
    bool with_secret;
    int status;
  } rows[] = {{origin, true, 200},          {"kestrel://localhost", true, 200}, {"http://localhost:8888", true, 403},
              {"http://127.0.0.1:1", true, 403}, {origin, false, 401},           {"kestrel://localhost", false, 401},
              {"", false, 401}};
  httplib::Client c("127.0.0.1", port);
  for (const Row& row : rows) {
    httplib::Headers headers;
    if (!row.origin.empty()) headers.emplace("Origin", row.origin);
    if (row.with_secret) headers.emplace("X-Kestrelwin-Secret", secret->as_string());
    auto r = c.Get("/api/v1/ai/capability-catalog", headers);
    ASSERT_TRUE(r) << row.origin;
    EXPECT_EQ(r->status, row.status) << row.origin << (row.with_secret ? " with" : " without") << " the secret";
  }
  ASSERT_EQ(kill(kw.pid, SIGTERM), 0);
  wait_exit(kw);
}

// A browser tries ::1 first for "localhost", where another account may
// listen: the page is given the address that was bound.
TEST_F(PlatformBeside, ALocalhostBaseGivesThePageTheAddressBound) {
  for (std::string given : {"http://localhost:{}", "http://localhost:{}/", "http://127.0.0.1:{}/"}) {
    given.replace(given.find("{}"), 2, std::to_string(port));
    extra_env = {"KESTRELWIN_PLATFORM_BASE=" + given};
    Running kw = start({"--headless"});
    ask(kw, 7, "get_platform_base");
    std::string answer = answer_of(kw, 7);
    EXPECT_TRUE(answer.starts_with(R"({"id":7,"ok":{"base":"http://127.0.0.1:)" + std::to_string(port) + R"(","secret":")"))
        << given << ": " << answer;
    EXPECT_EQ(wait_exit(kw), 0);
    EXPECT_TRUE(test::wait_for([&] { return !answers(); })) << given;
  }
}

TEST_F(PlatformBeside, ABaseElsewhereStartsNoLocalServer) {
  extra_env = {"KESTRELWIN_PLATFORM_BASE=https://platform.example.com"};
  Running kw = start({"--headless"});
  ask_health(kw);
  EXPECT_EQ(wait_exit(kw), 0);
  EXPECT_FALSE(fs::exists(data_home() / "com.torva.explorer" / "platform-data"));
}

// A process's name and whether it is still running (a zombie is not).
struct ProcessEntry {
  pid_t parent = 0;
  std::string name;
  bool live = false;
};

std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with a plain read: a process may end while it is read.
    std::string stat(512, '\0');
    int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : read(fd, stat.data(), stat.size());
    if (fd >= 0) close(fd);
    stat.resize(got > 0 ? static_cast<size_t>(got) : 0);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcessEntry e;
    e.name = stat.substr(open + 1, close - open - 1);
    e.live = stat[close + 2] != 'Z';
    e.parent = std::atoi(stat.c_str() + close + 4);
    table[std::stoi(file)] = e;
  }
  return table;
}

// The running processes below `root`, with their names.
std::map<pid_t, std::string> live_descendants(pid_t root) {
  auto table = process_table();
  std::map<pid_t, std::string> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    for (const auto& [pid, e] : table) {
      if (e.parent != parent || !e.live) continue;
      found[pid] = e.name;
      pending.push_back(pid);
    }
  }
  return found;
}

std::string names_of(const std::map<pid_t, std::string>& processes) {
  std::string text;
  for (const auto& [pid, name] : processes) text += name + "(" + std::to_string(pid) + ") ";
  return text;
}

// A virtual display for a window run, on a display number the server picks.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    std::string number;
    char c;
    while (pid_ > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Whatever the program starts (the backend, the platform server, a running
// DocWright, the window's web processes) ends with it, whether it is asked
// to stop or killed. The test adopts every orphan (child subreaper), so a
// process that escaped the program's tree is still seen.
class NoChildOutlives : public PlatformBeside {
 protected:
  void SetUp() override {
    PlatformBeside::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::error_code ec;
    fs::create_hard_link(KW_TORVA_BACKEND_BIN, dir / "torva-backend", ec);
    if (ec) fs::copy_file(KW_TORVA_BACKEND_BIN, dir / "torva-backend");
    test::write_text(dir / "tools" / "docwright",
                     "#!/bin/sh\necho $$ > " + (dir / "docwright.tmp").string() + "\nmv " +
                         (dir / "docwright.tmp").string() + " " + docwright_pid().string() + "\nexec sleep 600\n",
                     true);
    extra_env.push_back("DOCWRIGHT_BIN=" + (dir / "tools" / "docwright").string());
    // A killed program leaves its temporary folders behind: keep them in ours.
    fs::create_directories(dir / "tmp");
    extra_env.push_back("TMPDIR=" + (dir / "tmp").string());
  }

  fs::path docwright_pid() const { return dir / "docwright.pid"; }

  // A slide deck takes a DocWright run, asked for before any profile.
  static std::string docwright_request() {
    return R"({"params":{"workspaceId":"w","fileName":"a.pptx","markdown":"# 标题","format":"pptx"}})";
  }

  // Posts a command to a serve host and leaves the answer unread.
  static int post_invoke(const std::string& address, const std::string& command, const std::string& body) {
    auto port_at = address.rfind(':') + 1;
    int port = std::stoi(address.substr(port_at));
    std::string cookie = kw::testing::serve_cookie_line(port, address.substr(address.find("#code=") + 6));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "POST /__kestrel/invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n" + cookie +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }

  enum class Host { window, serve, headless };
  struct Row {
    const char* name;
    Host host;
    int signal_number;
    bool docwright_running;
  };

  void end_host_and_look_for_children(const std::vector<Row>& rows) {
    const auto base_env = extra_env;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::error_code ec;
      fs::remove(docwright_pid(), ec);
      std::optional<VirtualDisplay> display;
      extra_env = base_env;
      std::vector<std::string> args;
      if (row.host == Host::window) {
        display.emplace();
        ASSERT_FALSE(display->name().empty()) << "no virtual display";
        extra_env.push_back("DISPLAY=" + display->name());
        // The window's libraries keep caches to the end, which a leak check reports.
        const char* asan = std::getenv("ASAN_OPTIONS");
        extra_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
      } else {
        args = row.host == Host::serve ? std::vector<std::string>{"--serve", "--port", "0"}
                                       : std::vector<std::string>{"--headless"};
      }
      auto ours_before = live_descendants(getpid());
      Running kw = start(args);
      EXPECT_TRUE(test::wait_for(
          [&] {
            auto children = live_descendants(kw.pid);
            return has_child_named(children, "torva-backend") && has_child_named(children, "kestrelwin-plat") &&
                   (row.host != Host::window || has_child_named(children, "WebKitWebProces"));
          },
          std::chrono::seconds(60)))
          << names_of(live_descendants(kw.pid));
      int request = -1;
      if (row.docwright_running) {
        if (row.host == Host::serve) {
          std::string address;
          EXPECT_TRUE(test::wait_for([&] {
            address = test::read_text(kw.stdout_file);
            return address.find('\n') != std::string::npos;
          }));
          address = address.substr(address.find("http://"));
          address.erase(address.find('\n'));
          request = post_invoke(address, "create_office_from_markdown", docwright_request());
        } else {
          std::string line = R"({"id":1,"cmd":"create_office_from_markdown","args":)" + docwright_request() + "}\n";
          EXPECT_EQ(write(kw.stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        EXPECT_TRUE(test::wait_for([&] { return fs::exists(docwright_pid()); }, std::chrono::seconds(30)));
      }
      auto started = live_descendants(kw.pid);
      ASSERT_EQ(kill(kw.pid, row.signal_number), 0);
      int status = 0;
      waitpid(kw.pid, &status, 0);
      close(kw.stdin_fd);
      if (request >= 0) close(request);
      if (row.signal_number == SIGKILL) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + row.signal_number) << status;
      std::map<pid_t, std::string> left;
      EXPECT_TRUE(test::wait_for([&] {
        left = live_descendants(getpid());
        std::erase_if(left, [&](const auto& p) { return ours_before.count(p.first) > 0; });
        return left.empty();
      }))
          << "started: " << names_of(started) << "\nstill running: " << names_of(left);
      for (const auto& [pid, name] : left) kill(pid, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  }

  static bool has_child_named(const std::map<pid_t, std::string>& processes, std::string_view name) {
    for (const auto& [pid, n] : processes) {
      if (n == name) return true;
    }
    return false;
  }
};

TEST_F(NoChildOutlives, TheWindow) {
  end_host_and_look_for_children({{"window, SIGTERM", Host::window, SIGTERM, false},
                                  {"window, SIGKILL", Host::window, SIGKILL, false}});
}

// A serve host asked to stop finishes the commands in flight first, so no
// DocWright run is left for it to end.
TEST_F(NoChildOutlives, TheServeHost) {
  end_host_and_look_for_children({{"serve, SIGTERM", Host::serve, SIGTERM, false},
                                  {"serve, SIGKILL", Host::serve, SIGKILL, true}});
}

TEST_F(NoChildOutlives, TheHeadlessHost) {
  end_host_and_look_for_children({{"headless, SIGTERM", Host::headless, SIGTERM, true},
                                  {"headless, SIGKILL", Host::headless, SIGKILL, true}});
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
