// The serve host's refusals, end to end: the real program with --serve,
// driven over raw sockets so that every header and framing is the test's.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "shell/arg_limits.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kw::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::string body;
};

// Reads one reply with a Content-Length (or until the server closes).
Reply read_reply(int fd, milliseconds wait) {
  std::string bytes;
  auto until = std::chrono::steady_clock::now() + wait;
  static const std::regex length(R"(Content-Length: (\d+))", std::regex::icase);
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    auto head_end = bytes.find("\r\n\r\n");
    std::smatch m;
    std::string head = bytes.substr(0, head_end);
    if (head_end != std::string::npos && std::regex_search(head, m, length) &&
        bytes.size() >= head_end + 4 + std::stoul(m[1].str())) {
      break;
    }
  }
  Reply r;
  if (bytes.starts_with("HTTP/1.1 ")) r.status = std::atoi(bytes.c_str() + 9);
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end != std::string::npos) r.body = bytes.substr(head_end + 4);
  return r;
}

class ServeHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    fs::path home = folder_->path() / "home";
    fs::create_directories(home);
    process_ = new ServerProcess({KW_KESTRELWIN_BIN, "--serve", "--port", "0"},
                                 {{"XDG_DATA_HOME", home.string()}, {"HOME", home.string()}},
                                 folder_->path() / "out.txt", folder_->path() / "err.txt",
                                 std::regex(R"(serving http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"));
  }
  static void TearDownTestSuite() {
    delete process_;
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(process_->port(), 0); }

  static std::string token() { return process_->group(2); }
  static std::string invoke_head(const std::string& command, const std::string& host = "127.0.0.1") {
    return "POST /__kestrel/invoke/" + command + " HTTP/1.1\r\nHost: " + host + "\r\nX-Kestrel-Token: " + token() +
           "\r\nContent-Type: application/json\r\n";
  }
  static Reply exchange(const std::string& request) {
    UniqueFd fd = connect_to_loopback(process_->port());
    if (!fd.valid() || !send_text(fd.get(), request)) return {};
    return read_reply(fd.get(), std::chrono::seconds(20));
  }
  static std::string with_length(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static inline TempDir* folder_ = nullptr;
  static inline ServerProcess* process_ = nullptr;
};

// The Host is checked as the platform server checks it: a name that
// resolves here by way of someone else's DNS reaches nothing, token or not.
TEST_F(ServeHost, OnlyLoopbackHostsAreAnswered) {
  std::string port = std::to_string(process_->port());
  struct Row {
    std::string host;
    int status;
  } rows[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"127.0.0.1", 200},
      {"evil.example", 403},      {"evil.example:" + port, 403}, {"127.0.0.1.evil.example", 403},
      {"localhost:" + port + "x", 403},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(exchange(with_length(invoke_head("health", row.host), "{}")).status, row.status) << row.host;
    EXPECT_EQ(exchange("GET /index.html HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n").status, row.status) << row.host;
  }
}

// Each command reads no more than its arguments can hold, and a refusal for
// size says so as every failed call does, in "err".
TEST_F(ServeHost, EachCommandTakesTheBodyItsArgumentsCanHold) {
  const std::string file_bytes = R"({"params":{"workspaceId":"w","files":[{"fileName":"a.bin","bytes":[)" +
                                 std::string(2 * 1024 * 1024, ' ') + "1]}]}}";
  const std::string text = R"({"workspaceId":"w","resourceId":"r","content":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string err;  // what the "err" of a 413 starts with
  } rows[] = {
      {"health within its cap", with_length(invoke_head("health"), std::string(512, ' ') + "{}"), 200, ""},
      {"health over its cap", with_length(invoke_head("health"), std::string(4096, ' ') + "{}"), 413,
       "request body too large: `health` takes at most 1024 bytes"},
      {"ids only, over a few KiB", with_length(invoke_head("read_resource_text"), std::string(64 * 1024, ' ') + "{}"),
       413, "request body too large: `read_resource_text` takes at most"},
      {"file bytes of 2 MiB", with_length(invoke_head("import_resources"), file_bytes), 200, ""},
      {"a text resource's content of 2 MiB", with_length(invoke_head("write_resource_text"), text), 200, ""},
      {"a name no command has", with_length(invoke_head("no_such_command"), std::string(128 * 1024, ' ')), 413,
       "request body too large: `no_such_command` takes at most"},
      {"a body where none is taken", with_length("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", "{}"), 413,
       "request body too large: this address takes none"},
  };
  for (const Row& row : rows) {
    Reply r = exchange(row.request);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    if (row.status == 413) EXPECT_TRUE(r.body.starts_with("{\"err\":\"" + row.err)) << row.name << ": " << r.body;
    else EXPECT_TRUE(r.body.starts_with("{\"ok\":") || r.body.starts_with("{\"err\":")) << row.name << ": " << r.body;
  }
}

// A chunked body to a command that takes a few bytes is cut off near its
// cap, not read towards the cap of a file.
TEST_F(ServeHost, AChunkedBodyIsCutOffAtItsCommandsCap) {
  UniqueFd fd = connect_to_loopback(process_->port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_text(fd.get(), invoke_head("health") + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  size_t sent = 0;
  while (sent < 64 * 1024 * 1024 && send_text(fd.get(), chunk)) {
    sent += 0x10000;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  Reply r = read_reply(fd.get(), std::chrono::seconds(5));
  EXPECT_EQ(r.status, 413) << "after " << sent << " bytes";
  EXPECT_TRUE(r.body.starts_with("{\"err\":\"request body too large")) << r.body;
  // What the socket buffers hold on either side is sent before the answer.
  EXPECT_LT(sent, size_t{16} << 20);
}

}  // namespace
}  // namespace kw::testing
