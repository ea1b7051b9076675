// The three local servers (platform server, companion backend, serve host)
// run as programs and driven over raw sockets the way a slow, idle, greedy
// or careless client would: each must keep answering its own page and hold
// every body to its route's cap. The head and body time-outs and every body
// cap are shortened for the run, so that a check takes a second, not a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "http/server.h"
#include "support/serve_session.h"
#include "support/server_process.h"
#include "support/slow_flood.h"
#include "support/temp_dir.h"

namespace kw::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kHeadTimeoutMs = 500;
constexpr int kBodyTimeoutMs = 500;
constexpr size_t kMiB = size_t{1} << 20;
// Below every route's own cap, so one bound holds for all three servers.
constexpr size_t kBodyCap = 256 * 1024;

UniqueFd connect_to(int port) { return kw::testing::connect_to_loopback(port); }

// What has arrived on `fd` within `wait` (nothing more once the peer closed).
struct Arrived {
  std::string bytes;
  bool closed = false;
};

Arrived read_for(int fd, milliseconds wait, bool until_reply = true) {
  Arrived out;
  auto until = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
    if (until_reply) {
      auto head_end = out.bytes.find("\r\n\r\n");
      std::smatch m;
      static const std::regex length(R"(Content-Length: (\d+))", std::regex::icase);
      std::string head = out.bytes.substr(0, head_end);
      if (head_end != std::string::npos && std::regex_search(head, m, length) &&
          out.bytes.size() >= head_end + 4 + std::stoul(m[1].str())) {
        return out;
      }
    }
  }
}

int status_of(const std::string& reply) {
  static const std::regex status(R"(^HTTP/1\.[01] (\d{3}))");
  std::smatch m;
  return std::regex_search(reply, m, status) ? std::stoi(m[1].str()) : 0;
}

// One server and the requests that fit its routes.
struct Target {
  std::string name;
  std::unique_ptr<ServerProcess> process;
  std::string normal;         // a whole request answered 200
  std::string capped_head;    // request line and headers of a route that takes a body (no framing, no blank line)
  std::string bodiless_head;  // the same for a route that takes no body
  std::string own_headers;    // the header lines every request to the server carries
  std::string stream;         // a whole request that opens a long-lived stream, if the server has one
  // A whole request answered 200 with a small file whose reply is written in
  // two pieces (head, then the file), where the server serves one.
  std::string download;

  int port() const { return process->port(); }
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"; }
std::string post(const std::string& target) { return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"; }

// Each server is started on first use and kept for the rest of the run, so
// a test run alone starts only the server it drives. `shortened` shortens
// the time-outs and body caps; without it the server keeps its own.
Target start_target(const std::string& name, const fs::path& folder, bool shortened) {
  // The backend answers only requests carrying the secret it was started with.
  const std::string backend_secret = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d";
  // So does the platform server.
  const std::string platform_secret = "8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d9e";
  std::map<std::string, std::string> env{{"TORVA_DATA_ROOT", (folder / "backend-data").string()},
                                         {"TORVA_BACKEND_SECRET", backend_secret},
                                         {"KESTRELWIN_PLATFORM_SECRET", platform_secret},
                                         {"XDG_DATA_HOME", (folder / "home").string()},
                                         {"HOME", (folder / "home").string()}};
  if (shortened) {
    env.insert({{"KESTRELWIN_HTTP_HEAD_TIMEOUT_MS", std::to_string(kHeadTimeoutMs)},
                {"KESTRELWIN_HTTP_BODY_TIMEOUT_MS", std::to_string(kBodyTimeoutMs)},
                {"KESTRELWIN_HTTP_MAX_BODY_BYTES", std::to_string(kBodyCap)}});
  }
  Target t;
  t.name = name;
  auto start = [&](std::vector<std::string> argv, const char* listening) {
    t.process = std::make_unique<ServerProcess>(std::move(argv), env, folder / "out.txt", folder / "err.txt",
                                                std::regex(listening));
  };
  if (name == "platform") {
    fs::create_directories(folder / "releases");
    write_file(folder / "releases" / "setup.exe", "a small installer");
    start({KW_PLATFORM_BIN, "--port", "0", "--data-dir", (folder / "platform-data").string(), "--releases-dir",
           (folder / "releases").string()},
          R"(listening http://127\.0\.0\.1:(\d+))");
    t.own_headers = "X-Kestrelwin-Secret: " + platform_secret + "\r\n";
    t.download = get("/api/v1/version/download/setup.exe") + t.own_headers + "\r\n";
    t.normal = get("/api/v1/ai/capability-catalog") + t.own_headers + "\r\n";
    t.capped_head = post("/api/v1/auth/login") + t.own_headers + "Content-Type: application/json\r\n";
    t.bodiless_head = get("/api/v1/auth/me") + t.own_headers;
  } else if (name == "backend") {
    start({KW_TORVA_BACKEND_BIN}, R"(listening on 127\.0\.0\.1:(\d+))");
    t.own_headers = "X-Torva-Secret: " + backend_secret + "\r\n";
    t.normal = get("/api/workspaces") + t.own_headers + "\r\n";
    t.capped_head = post("/api/workspaces/w/resources/suggestions") + t.own_headers + "Content-Type: application/json\r\n";
    t.bodiless_head = get("/api/workspaces") + t.own_headers;
  } else {
    start({KW_KESTRELWIN_BIN, "--serve", "--port", "0"}, kServingLine);
    t.own_headers = serve_cookie_line(*t.process);
    t.normal = post("/__kestrel/invoke/health") + t.own_headers + "Content-Length: 2\r\n\r\n{}";
    // The route that takes the largest body.
    t.capped_head = post("/__kestrel/invoke/import_resources") + t.own_headers;
    t.bodiless_head = get("/index.html");
    t.stream = get("/__kestrel/events") + t.own_headers + "\r\n";
    fs::path file = folder / "home" / "com.torva.explorer" / "note.txt";
    write_file(file, "a small file");
    t.download = get("/__kestrel/asset?path=" + file.string()) + t.own_headers + "\r\n";
  }
  return t;
}

class ServerBounds : public ::testing::TestWithParam<const char*> {
 protected:
  static void TearDownTestSuite() {
    targets_.clear();
    folder_.reset();
  }

  virtual bool shortened() const { return true; }

  Target& target() {
    if (!folder_) folder_ = std::make_unique<TempDir>();
    std::string key = std::string(GetParam()) + (shortened() ? "" : "-own-bounds");
    auto found = targets_.find(key);
    if (found == targets_.end()) {
      fs::path folder = folder_->path() / key;
      fs::create_directories(folder);
      found = targets_.emplace(key, start_target(GetParam(), folder, shortened())).first;
    }
    return found->second;
  }

  void SetUp() override { ASSERT_NE(target().port(), 0) << target().name << " did not start"; }

  // The normal request on a fresh connection: its status, 0 when no reply
  // came within `wait`.
  int normal_status(milliseconds wait) {
    UniqueFd fd = connect_to(target().port());
    if (!fd.valid() || !send_text(fd.get(), target().normal)) return 0;
    return status_of(read_for(fd.get(), wait).bytes);
  }

  static inline std::unique_ptr<TempDir> folder_;
  static inline std::map<std::string, Target> targets_;
};

TEST_P(ServerBounds, AHeadSentSlowlyIsCutOffAtTheHeadTimeOut) {
  UniqueFd fd = connect_to(target().port());
  ASSERT_TRUE(fd.valid());
  bool closed = !send_text(fd.get(), "GET / HTTP/1.1\r\n");
  // One header line every 100 ms, for at most 4 s.
  for (int line = 0; !closed && line < 40; ++line) {
    closed = read_for(fd.get(), milliseconds(100), false).closed ||
             !send_text(fd.get(), "X-Slow-" + std::to_string(line) + ": 1\r\n");
  }
  EXPECT_TRUE(closed) << "still open after 4 s of a head that never ends";
}

// A body that stops arriving holds its connection only until the body
// time-out: a client that announces a body and sends a part of it is closed.
TEST_P(ServerBounds, ABodyThatStallsIsCutOffAtTheBodyTimeOut) {
  UniqueFd fd = connect_to(target().port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_text(fd.get(), target().capped_head + "Content-Length: 1000\r\n\r\n{\"loginName\":"));
  Arrived reply = read_for(fd.get(), std::chrono::seconds(4), false);
  EXPECT_TRUE(reply.closed) << "still open after 4 s of a body that never comes";
}

// A body that never stalls but trickles in, a byte each time the last was
// about to time out, is cut off once it falls below the minimum rate.
TEST_P(ServerBounds, ABodyTrickledBelowTheMinimumRateIsCutOff) {
  UniqueFd fd = connect_to(target().port());
  ASSERT_TRUE(fd.valid());
  bool closed = !send_text(fd.get(), target().capped_head + "Content-Length: 100000\r\n\r\n{");
  // A byte every 100 ms (well within the body time-out), for at most 4 s.
  for (int byte = 0; !closed && byte < 40; ++byte) {
    closed = read_for(fd.get(), milliseconds(100), false).closed || !send_text(fd.get(), " ");
  }
  EXPECT_TRUE(closed) << "still open after 4 s of a body sent a byte at a time";
}

TEST_P(ServerBounds, IdleAndSlowSocketsAndOpenStreamsLeaveRequestsAnswered) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < 200; ++i) held.push_back(connect_to(target().port()));
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_to(target().port()));
    send_text(held.back().get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  if (!target().stream.empty()) {
    for (int i = 0; i < 16; ++i) {
      held.push_back(connect_to(target().port()));
      send_text(held.back().get(), target().stream);
    }
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(normal_status(std::chrono::seconds(3)), 200) << "request " << i;
}

TEST_P(ServerBounds, BodiesAreRefusedBeforeTheyAreReadWhole) {
  struct Row {
    const char* name;
    std::string head;
    std::optional<size_t> announced;  // a Content-Length, else chunks until the server answers
    int status;
  } rows[] = {
      {"a length over the cap, body never sent", target().capped_head, kBodyCap + 1, 413},
      {"a length on a route that takes no body", target().bodiless_head, 1024 * kMiB, 413},
      {"chunks on a route that takes no body", target().bodiless_head, std::nullopt, 413},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd fd = connect_to(target().port());
    ASSERT_TRUE(fd.valid());
    std::string framing = row.announced ? "Content-Length: " + std::to_string(*row.announced) + "\r\n\r\n"
                                        : std::string("Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(send_text(fd.get(), row.head + framing));
    if (!row.announced) send_text(fd.get(), "10000\r\n" + std::string(0x10000, 'x') + "\r\n");
    EXPECT_EQ(status_of(read_for(fd.get(), std::chrono::seconds(3)).bytes), row.status);
  }
}

TEST_P(ServerBounds, AChunkedBodyIsCountedAsItArrivesAndCutOffAtTheCap) {
  UniqueFd fd = connect_to(target().port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_text(fd.get(), target().capped_head + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  size_t sent = 0;
  Arrived reply;
  // Sends until the server answers or stops reading; far past the cap means
  // the body is being read whole.
  while (sent < kBodyCap + 32 * kMiB) {
    reply = read_for(fd.get(), milliseconds(0));
    if (!reply.bytes.empty() || reply.closed || !send_text(fd.get(), chunk)) break;
    sent += 0x10000;
  }
  if (reply.bytes.empty()) reply = read_for(fd.get(), std::chrono::seconds(3));
  EXPECT_EQ(status_of(reply.bytes), 413) << "after " << sent << " bytes";
  // What the socket buffers hold on either side is sent before the answer.
  EXPECT_LT(sent, kBodyCap + 16 * kMiB);
}

TEST_P(ServerBounds, TwoFramingsOfOneBodyAnswer400) {
  struct Row {
    const char* name;
    const char* framing;
    bool refused = true;
  } rows[] = {
      // The route itself takes the body: a 400 below is the framing's.
      {"one length", "Content-Length: 2\r\n\r\n{}", false},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"a length beside chunks", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n\r\n{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd fd = connect_to(target().port());
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_text(fd.get(), target().capped_head + row.framing));
    int status = status_of(read_for(fd.get(), std::chrono::seconds(3)).bytes);
    if (row.refused) EXPECT_EQ(status, 400);
    else EXPECT_TRUE(status != 400 && status != 0) << status;
  }
}

// Without TCP_NODELAY a reply written in two pieces (a file: its head, then
// its bytes) waits for the client's delayed acknowledgement, at least 40 ms,
// on every request. The median request tells that apart from a busy machine,
// which delays some requests but not most of them.
TEST_P(ServerBounds, KeepAliveRequestsAreNotHeldBackByDelayedAcknowledgement) {
  struct Row {
    const char* name;
    std::string request;
    int status;
  } rows[] = {
      {"a reply in one piece", get("/no-such-path") + target().own_headers + "\r\n", 404},
      {"a file", target().download, 200},
  };
  for (const Row& row : rows) {
    if (row.request.empty()) continue;
    SCOPED_TRACE(row.name);
    UniqueFd fd = connect_to(target().port());
    ASSERT_TRUE(fd.valid());
    std::vector<Clock::duration> took;
    for (int i = 0; i < 40; ++i) {
      auto started = Clock::now();
      ASSERT_TRUE(send_text(fd.get(), row.request));
      ASSERT_EQ(status_of(read_for(fd.get(), std::chrono::seconds(5)).bytes), row.status) << "request " << i;
      took.push_back(Clock::now() - started);
    }
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    EXPECT_LT(took[took.size() / 2], milliseconds(38));
  }
}

// The same servers with their own time-outs: an idle connection is not
// closed for seconds, the way a client that holds sockets open finds them.
class ServerAtCap : public ServerBounds {
 protected:
  bool shortened() const override { return false; }
};

bool closed_within(int fd, milliseconds wait) { return read_for(fd, wait, false).closed; }

// The head of a reply whose body goes on (an event stream), once it is whole.
std::string head_of_stream(int fd) {
  std::string bytes;
  for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
    Arrived some = read_for(fd, milliseconds(50), false);
    bytes += some.bytes;
    if (some.closed || bytes.find("\r\n\r\n") != std::string::npos) break;
  }
  return bytes;
}

// Any local process can open sockets up to the server's cap. At the cap the
// connections idle longest make room, so the page's own requests are always
// answered; a request in flight or an open stream is never the one closed.
TEST_P(ServerAtCap, AtTheConnectionCapTheIdlestConnectionsMakeRoom) {
  const size_t cap = http::Limits{}.max_connections;
  // Opened first, so the oldest of all: a head still arriving and, where the
  // server has one, an event stream in use.
  UniqueFd head_arriving = connect_to(target().port());
  ASSERT_TRUE(send_text(head_arriving.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::optional<UniqueFd> stream;
  if (!target().stream.empty()) {
    stream.emplace(connect_to(target().port()));
    ASSERT_TRUE(send_text(stream->get(), target().stream));
    ASSERT_EQ(status_of(head_of_stream(stream->get())), 200);
  }
  std::vector<UniqueFd> idle;
  // Some served once and waiting on keep-alive, the rest never used; more
  // than the cap in all.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(connect_to(target().port()));
    ASSERT_TRUE(send_text(idle.back().get(), target().normal));
    ASSERT_EQ(status_of(read_for(idle.back().get(), std::chrono::seconds(3)).bytes), 200);
  }
  while (idle.size() < cap + 88) idle.push_back(connect_to(target().port()));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(normal_status(std::chrono::seconds(3)), 200) << "request " << i;

  EXPECT_TRUE(closed_within(idle.front().get(), std::chrono::seconds(2))) << "the idlest connection is still open";
  EXPECT_FALSE(closed_within(idle.back().get(), milliseconds(100))) << "the newest idle connection was closed";
  EXPECT_FALSE(closed_within(head_arriving.get(), milliseconds(50))) << "a head still arriving was closed";
  if (stream) {
    EXPECT_FALSE(closed_within(stream->get(), milliseconds(50))) << "an open stream was closed";
  }
}

// Uploads that announce a large body, send its first byte and then stall,
// more of them than the cap: within their grace (the server's own head
// time-out) as after it, each newcomer has the one that has sent the least
// for its age closed for it. The bound on each answer is generous for a
// loaded machine; a newcomer refused is closed at once.
TEST_P(ServerAtCap, SlowUploadsAtTheCapGiveWayToNewRequests) {
  const size_t cap = http::Limits{}.max_connections;
  std::vector<UniqueFd> uploads;
  while (uploads.size() < cap + 88) {
    uploads.push_back(connect_to(target().port()));
    send_text(uploads.back().get(), target().capped_head + "Content-Length: 1000000\r\n\r\n{");
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(normal_status(std::chrono::seconds(30)), 200) << "request " << i;
  EXPECT_TRUE(closed_within(uploads.front().get(), std::chrono::seconds(2))) << "the oldest slow upload is still open";
}

// More slow heads or uploads than the cap, each a byte every 2 s and
// opened again at once when closed, leave a fresh request answered from
// the first moment, while each is within its grace. (How soon is measured
// by http_bench; the bound here is generous for a loaded machine.)
TEST_P(ServerAtCap, SlowFloodsThatReconnectAtOnceLeaveFreshRequestsAnswered) {
  const size_t cap = http::Limits{}.max_connections;
  struct Row {
    const char* name;
    std::string opening, trickle;
  } rows[] = {
      {"slow heads", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "a"},
      {"slow uploads", target().capped_head + "Content-Length: 1000000\r\n\r\n{", " "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlowFlood flood(target().port(), cap + 88, row.opening, row.trickle, std::chrono::seconds(2));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(normal_status(std::chrono::seconds(30)), 200) << "request " << i;
      std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_GT(flood.reopened(), 0u) << "the flood never reached the cap";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerBounds, ::testing::Values("platform", "backend", "serve"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, ServerAtCap, ::testing::Values("platform", "backend", "serve"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kw::testing
