// The serve host's refusals, end to end: the real program with --serve,
// driven over raw sockets so that every header and framing is the test's.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/arg_limits.h"
#include "support/serve_session.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kw::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ServeHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    fs::path home = folder_->path() / "home";
    fs::create_directories(home);
    process_ = new ServerProcess({KW_KESTRELWIN_BIN, "--serve", "--port", "0"},
                                 {{"XDG_DATA_HOME", home.string()}, {"HOME", home.string()}},
                                 folder_->path() / "out.txt", folder_->path() / "err.txt",
                                 std::regex(kServingLine));
    cookie_ = serve_cookie_line(*process_);
  }
  static void TearDownTestSuite() {
    delete process_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_NE(process_->port(), 0);
    ASSERT_FALSE(cookie_.empty());
  }

  static std::string invoke_head(const std::string& command, const std::string& host = "127.0.0.1") {
    return "POST /__kestrel/invoke/" + command + " HTTP/1.1\r\nHost: " + host + "\r\n" + cookie_ +
           "Content-Type: application/json\r\n";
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
  static inline std::string cookie_;
};

// The printed address reaches a browser's command line, which any account
// reads: its code gives the cookie once, for this origin's pages only, and
// never again, whoever asks.
TEST_F(ServeHost, ThePrintedCodeGivesItsCookieOnce) {
  EXPECT_NE(cookie_.find("kw-serve-" + std::to_string(process_->port()) + "="), std::string::npos) << cookie_;
  std::string again = reply_head(process_->port(), "POST /__kestrel/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "X-Kestrel-Code: " + process_->group(2) +
                                                   "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 403")) << again;
  EXPECT_EQ(again.find("Set-Cookie"), std::string::npos) << again;
  EXPECT_EQ(serve_cookie_line(process_->port(), std::string(64, '0')), "");
}

// Every route of the page's bridge takes the cookie and nothing else, and
// only from the page itself: a page of another port of this machine is
// "same-site" to a browser, which sends it the cookie too.
TEST_F(ServeHost, OnlyTheCookieFromThePageItselfIsAnswered) {
  std::string value = cookie_.substr(cookie_.find('=') + 1, cookie_.find('\r') - cookie_.find('=') - 1);
  std::string other_name = "Cookie: kw-serve-1=" + value + "\r\n";
  // Within the data root: the page may ask for it, and is told it is not there.
  fs::path missing = folder_->path() / "home" / "com.torva.explorer" / "missing.txt";
  struct Row {
    const char* name;
    std::string headers;
    int status;
  } rows[] = {
      {"its cookie", cookie_, 200},
      {"its cookie among others", "Cookie: a=1; kw-serve-" + std::to_string(process_->port()) + "=" + value + "; b=2\r\n",
       200},
      {"its cookie from its own page", cookie_ + "Origin: http://127.0.0.1:" + std::to_string(process_->port()) +
                                           "\r\nSec-Fetch-Site: same-origin\r\n",
       200},
      {"no cookie", "", 403},
      {"another value", "Cookie: kw-serve-" + std::to_string(process_->port()) + "=" + std::string(64, '0') + "\r\n",
       403},
      {"the value under another port's name", other_name, 403},
      {"the old token header", "X-Kestrel-Token: " + value + "\r\n", 403},
      {"its cookie from another origin", cookie_ + "Origin: http://127.0.0.1:1\r\n", 403},
      {"its cookie sent by a page of another port", cookie_ + "Sec-Fetch-Site: same-site\r\n", 403},
      {"its cookie sent by a page elsewhere", cookie_ + "Sec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const Row& row : rows) {
    std::string call = "POST /__kestrel/invoke/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers;
    EXPECT_EQ(exchange(with_length(call, "{}")).status, row.status) << row.name;
    std::string asset = "GET /__kestrel/asset?path=" + missing.string() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        row.headers + "\r\n";
    EXPECT_EQ(exchange(asset).status, row.status == 200 ? 404 : 403) << row.name;
    std::string events = "GET /__kestrel/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n";
    EXPECT_TRUE(reply_head(process_->port(), events).starts_with(row.status == 200 ? "HTTP/1.1 200" : "HTTP/1.1 403"))
        << row.name;
  }
}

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

// A lone surrogate in a call's JSON is refused for the argument that holds
// it, and nothing is written.
TEST_F(ServeHost, ALoneSurrogateIsRefusedForTheArgumentThatHoldsIt) {
  struct Row {
    const char* name;
    std::string body;
    std::string err;
  } rows[] = {
      {"in a value", R"({"area":"drafts","puts":[{"key":"lone","content":"a\ud800b"}]})",
       "invalid args `content` for command `page_store_write`: lone leading surrogate in hex escape at line 1 column 58"},
      {"in a key", R"({"area":"drafts","puts":[{"key":"lo\udc00ne","content":"x"}]})",
       "invalid args `key` for command `page_store_write`: lone leading surrogate in hex escape at line 1 column 41"},
      {"in the area", R"({"area":"dr\ud800afts","puts":[]})",
       "invalid args `area` for command `page_store_write`: lone leading surrogate in hex escape at line 1 column 18"},
      {"outside any argument", R"("\ud800")", "invalid request: lone leading surrogate in hex escape at line 1 column 8"},
  };
  for (const Row& row : rows) {
    Reply r = exchange(with_length(invoke_head("page_store_write"), row.body));
    EXPECT_EQ(r.body, "{\"err\":\"" + row.err + "\"}") << row.name;
  }
  Reply stored = exchange(with_length(invoke_head("page_store_list"), R"({"area":"drafts","prefix":"lo"})"));
  EXPECT_EQ(stored.body, R"({"ok":[]})");
}

// Large writes to the page's store at once: one body is read at a time
// (the others wait unread, so the program holds about one), none is refused
// or cut, every one acknowledged is stored, and calls with small bodies are
// answered meanwhile.
TEST(ServeHostLargeBodies, WaitInLineUnreadWhileOtherCallsAreAnswered) {
  TempDir folder;
  fs::path home = folder.path() / "home";
  fs::create_directories(home);
  // Room for one of these bodies at a time.
  ServerProcess serve({KW_KESTRELWIN_BIN, "--serve", "--port", "0"},
                      {{"XDG_DATA_HOME", home.string()}, {"HOME", home.string()},
                       {"KESTRELWIN_HTTP_BODIES_IN_MEMORY_BYTES", std::to_string(16 << 20)}},
                      folder.path() / "out.txt", folder.path() / "err.txt", std::regex(kServingLine));
  ASSERT_NE(serve.port(), 0);
  const std::string cookie = serve_cookie_line(serve);
  ASSERT_FALSE(cookie.empty());
  auto request = [&](const std::string& command, const std::string& body) {
    return "POST /__kestrel/invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto call = [&](const std::string& command, const std::string& body) {
    UniqueFd fd = connect_to_loopback(serve.port());
    if (!fd.valid() || !send_text(fd.get(), request(command, body))) return Reply{};
    return read_reply(fd.get(), std::chrono::seconds(60));
  };
  constexpr int kWrites = 6;
  const size_t value_bytes = size_t{12} << 20;
  auto value_of = [&](int i) { return std::string(value_bytes, static_cast<char>('a' + i)); };
  auto write_of = [&](int i) {
    return request("page_store_write", R"({"area":"drafts","puts":[{"key":"large-)" + std::to_string(i) +
                                           R"(","content":")" + value_of(i) + "\"}]}");
  };

  // The first holds the room with half of its body sent.
  std::string first = write_of(0);
  UniqueFd first_fd = connect_to_loopback(serve.port());
  ASSERT_TRUE(first_fd.valid());
  ASSERT_TRUE(send_text(first_fd.get(), first.substr(0, first.size() / 2)));
  ASSERT_EQ(call("health", "{}").status, 200);

  std::vector<UniqueFd> others;
  std::vector<std::thread> senders;
  std::atomic<int> sent_whole{0};
  for (int i = 1; i < kWrites; ++i) {
    others.push_back(connect_to_loopback(serve.port()));
    ASSERT_TRUE(others.back().valid());
    senders.emplace_back([&, fd = others.back().get(), i] {
      if (send_text(fd, write_of(i))) ++sent_whole;
    });
  }
  // Small calls go on while the large bodies wait: health, a setting, a read.
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(call("health", "{}").status, 200) << round;
    std::this_thread::sleep_for(milliseconds(100));
  }
  Reply setting = call("page_store_write", R"({"area":"settings","puts":[{"key":"small","content":"1"}]})");
  EXPECT_EQ(setting.body, R"({"ok":{"written":true}})");
  // More than a socket's buffers hold of each: none was read past them.
  EXPECT_EQ(sent_whole.load(), 0);

  ASSERT_TRUE(send_text(first_fd.get(), first.substr(first.size() / 2)));
  EXPECT_EQ(read_reply(first_fd.get(), std::chrono::seconds(120)).body, R"({"ok":{"written":true}})");
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent_whole.load(), kWrites - 1);
  for (auto& fd : others) {
    EXPECT_EQ(read_reply(fd.get(), std::chrono::seconds(120)).body, R"({"ok":{"written":true}})");
  }
  for (int i = 0; i < kWrites; ++i) {
    Reply stored = call("page_store_read", R"({"area":"drafts","keys":["large-)" + std::to_string(i) + "\"]}");
    EXPECT_NE(stored.body.find("\"content\":\"" + value_of(i) + "\""), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace kw::testing
