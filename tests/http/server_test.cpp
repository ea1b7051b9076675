// The shared HTTP layer in this process, driven over raw sockets: replies
// written on the thread that made them must still arrive whole and in order
// when the socket cannot take them at once, requests that arrive together
// in one write must each be answered once, in order, and handlers that wait
// must leave other connections answered.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "http/server.h"
#include "support/server_process.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(http::Limits limits = http::Limits::from_environment()) : server_(limits) {
    server_.Get("/n/([0-9]+)", [](const http::Request& req, http::Response& res) {
      res.set_content(req.matches[1], "text/plain");
    });
    server_.Post("/echo", [](const http::Request& req, http::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    server_.Get("/large", [](const http::Request&, http::Response& res) {
      std::string body(24 * http::kMiB, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      res.set_content(std::move(body), "text/plain");
    });
    // Waits until the test opens the gate.
    server_.Get("/wait", [this](const http::Request&, http::Response& res) {
      std::unique_lock lock(gate_mutex_);
      ++waiting_;
      gate_changed_.notify_all();
      gate_changed_.wait(lock, [this] { return open_; });
      --waiting_;
      res.set_content("waited", "text/plain");
    });
    auto bound = server_.bind("127.0.0.1", 0);
    port_ = bound ? *bound : 0;
    thread_ = std::thread([this] { server_.run(); });
  }
  ~RunningServer() {
    set_gate(true);
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  void set_gate(bool open) {
    std::lock_guard lock(gate_mutex_);
    open_ = open;
    gate_changed_.notify_all();
  }
  // False when fewer than `count` handlers wait at the gate within 10 s.
  bool waiting_at_gate(int count) {
    std::unique_lock lock(gate_mutex_);
    return gate_changed_.wait_for(lock, 10s, [&] { return waiting_ == count; });
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int waiting_ = 0;    // guarded by gate_mutex_
  bool open_ = false;  // guarded by gate_mutex_
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Reads replies with a Content-Length body until `count` have come (or
// nothing came for 10 s), and gives their bodies in order.
std::vector<std::string> read_replies(int fd, size_t count) {
  std::vector<std::string> bodies;
  std::string buffer;
  std::optional<size_t> body_at, length;  // of the reply being read
  while (bodies.size() < count) {
    if (!body_at) {
      size_t head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buffer.substr(0, head_end);
        size_t length_at = head.find("Content-Length: ");
        length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
        body_at = head_end + 4;
        if (!head.starts_with("HTTP/1.1 200")) bodies.push_back("<" + head + ">");
      }
    }
    if (body_at && buffer.size() >= *body_at + *length) {
      if (buffer.starts_with("HTTP/1.1 200")) bodies.push_back(buffer.substr(*body_at, *length));
      buffer.erase(0, *body_at + *length);
      body_at.reset();
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return bodies;
}

TEST(HttpServer, RequestsSentInOneWriteAreEachAnsweredInOrder) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  UniqueFd fd = connect_to_loopback(server.port());
  ASSERT_TRUE(fd.valid());
  // Thousands of requests in one write: each is answered from the buffer
  // that already holds the next, which must neither be skipped nor deepen
  // the thread's stack per request. Bodies framed both ways come along.
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) {
      requests += "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      expected.push_back(std::to_string(i));
    } else if (i % 3 == 1) {
      std::string body = "body " + std::to_string(i);
      requests += "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
      expected.push_back(body);
    } else {
      requests += "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\n" +
                  std::string("de\r\n0\r\n\r\n");
      expected.push_back("abcde");
    }
  }
  std::thread writer([&] { send_text(fd.get(), requests); });
  auto bodies = read_replies(fd.get(), expected.size());
  writer.join();
  ASSERT_EQ(bodies.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bodies[i], expected[i]) << "reply " << i;
}

TEST(HttpServer, RepliesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  UniqueFd fd = connect_to_loopback(server.port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(send_text(fd.get(), "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  "GET /n/7 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Nothing read for a moment: the socket fills and the rest waits.
  std::this_thread::sleep_for(200ms);
  auto bodies = read_replies(fd.get(), 2);
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[0].size(), 24 * http::kMiB);
  for (size_t i = 0; i < bodies[0].size(); i += 4093) {
    ASSERT_EQ(bodies[0][i], static_cast<char>('a' + i % 26)) << "byte " << i;
  }
  EXPECT_EQ(bodies[1], "7");
}

// More handlers wait at once than threads serve the sockets at rest: each
// that holds them gets a follower called, so another connection is still
// answered. The first round starts the followers and the watchdog that
// calls them; the second finds the followers parked and must call them;
// the third comes after a rest long enough for the watchdog to sleep, and
// the first waiting handler must wake it.
TEST(HttpServer, HandlersThatWaitLeaveOtherConnectionsAnswered) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  constexpr int kWaiting = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) std::this_thread::sleep_for(500ms);
    server.set_gate(false);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      waiting.push_back(connect_to_loopback(server.port()));
      ASSERT_TRUE(send_text(waiting.back().get(), "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    ASSERT_TRUE(server.waiting_at_gate(kWaiting));
    UniqueFd other = connect_to_loopback(server.port());
    ASSERT_TRUE(send_text(other.get(), "GET /n/5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(read_replies(other.get(), 1), std::vector<std::string>{"5"});
    server.set_gate(true);
    for (auto& fd : waiting) EXPECT_EQ(read_replies(fd.get(), 1), std::vector<std::string>{"waited"});
  }
}

// True when the peer closed `fd` within `wait`; bytes that come are dropped.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
  }
}

// The head time-out counts from when the server begins to wait for each
// request: a connection served and then idle closes that long after its
// last reply, never while a later request is awaited in time or while its
// handler runs, however long that takes.
TEST(HttpServer, TheHeadTimeOutCountsFromEachWaitForARequest) {
  http::Limits limits;
  limits.head_timeout = 400ms;
  RunningServer server(limits);
  ASSERT_NE(server.port(), 0);
  const std::string request = "GET /n/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string waiting = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Requests 300 ms apart, each within the time-out of the wait before it
  // but together longer than one: all answered on one connection.
  UniqueFd kept = connect_to_loopback(server.port());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_text(kept.get(), request));
    ASSERT_EQ(read_replies(kept.get(), 1), std::vector<std::string>{"1"});
    if (i < 3) {
      EXPECT_FALSE(closed_within(kept.get(), 300ms)) << "closed while a request was awaited in time";
    }
  }
  // Then idle: closed at the time-out, counted from the last reply.
  EXPECT_TRUE(closed_within(kept.get(), 2s)) << "an idle connection is still open";

  // A handler that runs three time-outs long still answers, and the
  // connection then waits for its next request again.
  server.set_gate(false);
  UniqueFd slow = connect_to_loopback(server.port());
  ASSERT_TRUE(send_text(slow.get(), waiting));
  ASSERT_TRUE(server.waiting_at_gate(1));
  std::this_thread::sleep_for(1200ms);
  server.set_gate(true);
  EXPECT_EQ(read_replies(slow.get(), 1), std::vector<std::string>{"waited"});
  ASSERT_TRUE(send_text(slow.get(), request));
  EXPECT_EQ(read_replies(slow.get(), 1), std::vector<std::string>{"1"});
  EXPECT_TRUE(closed_within(slow.get(), 2s)) << "an idle connection is still open";
}


// Routes are tried in order; most are passed over by the literal text their
// pattern starts with, and a pattern of plain text is compared whole. What
// a pattern matches must not change: an optional or repeated character, an
// alternative, a dot.
TEST(HttpServer, RoutesMatchWhatTheirPatternsMatch) {
  http::Server server;
  for (const char* pattern : {"/api/workspaces", "/api/workspaces/([^/]+)/children", "/colou?r", "/ab*c", "/x{2}y",
                              "/(left|right)/x", "/dot.txt", "/files/(.+)", "/(?!api/).*"}) {
    server.Get(pattern, [pattern](const http::Request& req, http::Response& res) {
      std::string body = pattern;
      for (size_t i = 1; i < req.matches.size(); ++i) body += " " + req.matches[i];
      res.set_content(body, "text/plain");
    });
  }
  auto bound = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(bound);
  std::thread runner([&] { server.run(); });
  struct Case {
    const char* path;
    const char* answer;  // the route's pattern and its groups; empty: no route
  } cases[] = {
      {"/api/workspaces", "/api/workspaces"},
      {"/api/workspaces/w1/children", "/api/workspaces/([^/]+)/children w1"},
      {"/api/workspaces/", ""},
      {"/api/workspace", ""},
      {"/color", "/colou?r"},
      {"/colour", "/colou?r"},
      {"/ac", "/ab*c"},
      {"/abbc", "/ab*c"},
      {"/xxy", "/x{2}y"},
      {"/left/x", "/(left|right)/x left"},
      {"/right/x", "/(left|right)/x right"},
      {"/dot.txt", "/dot.txt"},
      {"/dotstxt", "/dot.txt"},
      {"/files/a/b.md", "/files/(.+) a/b.md"},
      {"/other", "/(?!api/).*"},
      {"/api/other", ""},
  };
  for (const auto& c : cases) {
    UniqueFd fd = connect_to_loopback(*bound);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(send_text(fd.get(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto replies = read_replies(fd.get(), 1);
    ASSERT_EQ(replies.size(), 1u) << c.path;
    if (*c.answer) EXPECT_EQ(replies[0], c.answer) << c.path;
    else EXPECT_TRUE(replies[0].starts_with("<HTTP/1.1 404")) << c.path << ": " << replies[0];
  }
  server.stop();
  runner.join();
}

}  // namespace
}  // namespace kw::testing
