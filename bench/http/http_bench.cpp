// Keep-alive request rate of the local servers against node's http server
// serving one small file, in the same run on the same machine:
//  - platform `GET /api/v1/auth/me` with a token,
//  - serve host `POST /__kestrel/invoke/health` with its token,
// each from 50 keep-alive connections (one thread each) for 20 s: requests
// per second, p50 and p99, and the fewest requests any one connection got
// (a starved client shows as 0). Then, while 200 idle sockets and 64 that
// send a head slowly are open, the time a normal request on a fresh
// connection takes to be answered.
//
//   build/rel/bin/http_bench [seconds] [connections]
//
// Aims: at least 0.5x node's requests per second, p99 under 3x node's, no
// starved client; the request among idle and slow sockets within 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "platform/platform_process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kw::UniqueFd;
using kw::test::object;
using kw::test::outbox_value;

UniqueFd connect_to(int port) {
  UniqueFd fd = kw::testing::connect_to_loopback(port);
  if (!fd.valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply with a Content-Length body; false when the connection
// failed or the status is not 200. `buffer` keeps what follows the reply.
bool read_reply(int fd, std::string& buffer, int wait_ms) {
  while (true) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buffer.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto length_at = head.find("content-length:");
      size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 15));
      if (buffer.size() >= head_end + 4 + length) {
        bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
        buffer.erase(0, head_end + 4 + length);
        return ok;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

struct LoadResult {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t fewest = 0;  // requests answered to the least served connection
  size_t failed = 0;
};

LoadResult load(int port, const std::string& request, int connections, double seconds) {
  std::vector<std::vector<float>> latencies(static_cast<size_t>(connections));
  std::atomic<size_t> failed{0};
  std::atomic<bool> go{false};
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 200);
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      // A failed request counts and the client connects again.
      while (Clock::now() < until) {
        UniqueFd fd = connect_to(port);
        std::string buffer;
        while (Clock::now() < until) {
          auto sent = Clock::now();
          if (!fd.valid() || !send_all(fd.get(), request) || !read_reply(fd.get(), buffer, 5000)) {
            ++failed;
            break;
          }
          mine.push_back(std::chrono::duration<float, std::milli>(Clock::now() - sent).count());
        }
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  LoadResult out;
  out.fewest = SIZE_MAX;
  for (auto& l : latencies) {
    out.fewest = std::min(out.fewest, l.size());
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  out.failed = failed.load();
  if (!all.empty()) {
    out.per_second = static_cast<double>(all.size()) / elapsed;
    out.p50_ms = all[all.size() / 2];
    out.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return out;
}

// The slowest of five normal requests on fresh connections while 200 idle
// and 64 slow-head sockets are open, in ms; -1 when one went unanswered.
double answered_among_idle_and_slow(int port, const std::string& request) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < 200; ++i) held.push_back(connect_to(port));
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect_to(port));
    send_all(held.back().get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    auto started = Clock::now();
    UniqueFd fd = connect_to(port);
    std::string buffer;
    if (!fd.valid() || !send_all(fd.get(), request) || !read_reply(fd.get(), buffer, 5000)) return -1;
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    // The slow sockets go on sending, one header line at a time.
    for (size_t s = 200; s < held.size(); ++s) send_all(held[s].get(), "X-Slow: 1\r\n");
  }
  return slowest;
}

const char* kNodeServer = R"(
const http = require('http');
const fs = require('fs');
const body = fs.readFileSync(process.argv[1]);
const server = http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});
  res.end(body);
});
server.listen(0, '127.0.0.1', () => console.log('node listening 127.0.0.1:' + server.address().port));
)";

// A signed-in account's access token on a platform server, empty on failure.
std::string platform_token(int port, const fs::path& data) {
  kw::test::PlatformClient client(port);
  std::string captcha_id = client.get("/api/v1/auth/captcha").text_at("captchaId");
  client.post("/api/v1/auth/sms/send",
              object({{"phone", "13700000000"}, {"captchaId", captcha_id},
                      {"captchaCode", outbox_value(data / "captcha-outbox.txt", captcha_id)}}));
  client.post("/api/v1/auth/register",
              object({{"loginName", "bench"}, {"password", "bench-password"}, {"phonenumber", "13700000000"},
                      {"smsCode", outbox_value(data / "sms-outbox.txt", "13700000000")}}));
  return client.post("/api/v1/auth/login", object({{"loginName", "bench"}, {"password", "bench-password"}}))
      .text_at("accessToken");
}

void print_row(const char* name, const LoadResult& r, const LoadResult& node) {
  std::printf("%-28s %9.0f req/s (%.2fx node)  p50 %6.2f ms  p99 %6.2f ms (%.2fx node)  fewest per client %zu  failed %zu\n",
              name, r.per_second, node.per_second > 0 ? r.per_second / node.per_second : 0, r.p50_ms, r.p99_ms,
              node.p99_ms > 0 ? r.p99_ms / node.p99_ms : 0, r.fewest, r.failed);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  int connections = argc > 2 ? std::atoi(argv[2]) : 50;
  kw::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);

  // node's reply: the same size as the platform's answer to /auth/me.
  const fs::path small = dir.path() / "small.json";
  {
    std::ofstream(small) << R"({"code":0,"msg":"ok","data":{"userId":1,"userName":"bench","nickName":"bench","phonenumber":"137****0000"}})";
  }
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"KESTRELWIN_PLATFORM_BASE", "https://platform.invalid"},
                                         {"TORVA_BACKEND_PORT", "0"},
                                         {"TORVA_DATA_ROOT", (dir.path() / "backend").string()}};
  kw::testing::ServerProcess node({"/usr/bin/node", "-e", kNodeServer, small.string()}, env, dir.path() / "node.out",
                                  dir.path() / "node.err", std::regex(R"(node listening 127\.0\.0\.1:(\d+))"));
  kw::test::PlatformProcess platform(dir.path() / "platform-data");
  kw::testing::ServerProcess serve({KW_KESTRELWIN_BIN, "--serve", "--port", "0"}, env, dir.path() / "serve.out",
                                   dir.path() / "serve.err",
                                   std::regex(R"(serving http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"));
  if (node.port() == 0 || platform.port() == 0 || serve.port() == 0) {
    std::fprintf(stderr, "a server did not start (node %d, platform %d, serve %d)\n", node.port(), platform.port(),
                 serve.port());
    return 1;
  }
  std::string token = platform_token(platform.port(), dir.path() / "platform-data");
  if (token.empty()) return std::fprintf(stderr, "no platform account\n"), 1;

  const std::string node_request = "GET /small.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string me_request =
      "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::string health_request = "POST /__kestrel/invoke/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrel-Token: " +
                                     serve.group(2) + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

  std::printf("%d keep-alive connections, %.0f s each, %u cores\n", connections, seconds,
              std::thread::hardware_concurrency());
  LoadResult node_result = load(node.port(), node_request, connections, seconds);
  print_row("node http (small file)", node_result, node_result);
  print_row("platform GET /auth/me", load(platform.port(), me_request, connections, seconds), node_result);
  print_row("serve invoke/health", load(serve.port(), health_request, connections, seconds), node_result);

  std::printf("slowest of 5 requests while 200 idle and 64 slow sockets are open (aim: 100 ms):\n");
  std::printf("  node %.1f ms, platform %.1f ms, serve %.1f ms\n",
              answered_among_idle_and_slow(node.port(), node_request),
              answered_among_idle_and_slow(platform.port(), me_request),
              answered_among_idle_and_slow(serve.port(), health_request));
  return 0;
}
