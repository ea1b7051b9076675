// Keep-alive request rate and latency of the three local servers against
// node's http server answering the same bytes (each server's own reply to
// the same request), in the same run on the same machine:
//  - platform `GET /api/v1/auth/me` with a token,
//  - backend `GET /api/workspaces`,
//  - serve host `POST /__kestrel/invoke/health` with its token,
// at 1, 16 and 64 keep-alive connections (one client thread each). Runs of
// `seconds` alternate node and the server, `runs` of each; the table gives
// the medians of requests per second and of p99, and their ratios to
// node's, and the fewest requests any one connection got (a starved client
// shows as 0). Then the time a normal request on a fresh connection takes
// to be answered while 200 idle and 64 slow sockets are open, and while more
// idle sockets than the connection cap are open. Last, while more slow heads
// (then slow uploads of 1 MB) than the cap send a byte every 2 s and open a
// new connection the moment one is closed, a fresh request a second for
// `flood` seconds: how many were answered within 2 s, and the slowest.
//
//   build/rel/bin/http_bench [--seconds S] [--runs N] [--bin-dir DIR] [--only TEXT] [--connections N] [--flood S]
//
// --bin-dir takes kestrelwin, kestrelwin-platform and torva-backend from
// another build, to compare two builds under the same load (run them in
// turns: the machine's load moves). --only keeps the servers whose name
// holds TEXT and --connections one level, to profile one route under load.
//
// Aims: at least 1x node's requests per second and p99 under 2x node's at
// each level, no starved client; the requests among idle and slow sockets,
// and at the cap, within 100 ms; every request during a flood within 2 s.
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
#include "http/server.h"
#include "json/writer.h"
#include "platform/platform_process.h"
#include "support/serve_session.h"
#include "support/server_process.h"
#include "support/slow_flood.h"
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

// Reads one reply with a Content-Length body (into `body` if given); false
// when the connection failed or the status is not 200. `buffer` keeps what
// follows the reply.
bool read_reply(int fd, std::string& buffer, int wait_ms, std::string* body = nullptr) {
  while (true) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buffer.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto length_at = head.find("content-length:");
      size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 15));
      if (buffer.size() >= head_end + 4 + length) {
        bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
        if (body) *body = buffer.substr(head_end + 4, length);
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
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The medians over runs (the fewest and the failures: the worst run's).
LoadResult medians(const std::vector<LoadResult>& runs) {
  LoadResult out;
  std::vector<double> rate, p50, p99;
  out.fewest = SIZE_MAX;
  for (const auto& r : runs) {
    rate.push_back(r.per_second);
    p50.push_back(r.p50_ms);
    p99.push_back(r.p99_ms);
    out.fewest = std::min(out.fewest, r.fewest);
    out.failed = std::max(out.failed, r.failed);
  }
  out.per_second = median(rate);
  out.p50_ms = median(p50);
  out.p99_ms = median(p99);
  return out;
}

// The server's and node's figures at one level, runs taken in turns.
std::pair<LoadResult, LoadResult> compare(int port, int node_port, const std::string& request, int connections,
                                          double seconds, int runs) {
  std::vector<LoadResult> server, node;
  for (int i = 0; i < runs; ++i) {
    node.push_back(load(node_port, request, connections, seconds));
    server.push_back(load(port, request, connections, seconds));
  }
  return {medians(server), medians(node)};
}

// The slowest of five normal requests on fresh connections while `idle`
// sockets that never send and `slow` ones that send a head a line at a time
// are open, in ms; -1 when one went unanswered.
double answered_among(int port, const std::string& request, size_t idle, size_t slow) {
  std::vector<UniqueFd> held;
  for (size_t i = 0; i < idle; ++i) held.push_back(connect_to(port));
  for (size_t i = 0; i < slow; ++i) {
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
    for (size_t s = idle; s < held.size(); ++s) send_all(held[s].get(), "X-Slow: 1\r\n");
  }
  return slowest;
}

struct FloodFigures {
  int answered_in_time = 0;
  int asked = 0;
  double slowest_ms = 0;  // -1: one went unanswered within 10 s
};

// While `flood` holds the server full, a fresh request every second for
// `seconds`.
FloodFigures answered_during_flood(int port, const std::string& request, double seconds) {
  FloodFigures f;
  for (auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)); Clock::now() < until;) {
    auto started = Clock::now();
    UniqueFd fd = connect_to(port);
    std::string buffer;
    bool ok = fd.valid() && send_all(fd.get(), request) && read_reply(fd.get(), buffer, 10000);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ++f.asked;
    if (ok && took <= 2000) ++f.answered_in_time;
    f.slowest_ms = !ok || f.slowest_ms < 0 ? -1 : std::max(f.slowest_ms, took);
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
  }
  return f;
}

// Answers each path with the body the file maps it to (the servers' own
// replies), after reading the request's body.
const char* kNodeServer = R"(
const http = require('http');
const fs = require('fs');
const bodies = JSON.parse(fs.readFileSync(process.argv[1]));
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const body = Buffer.from(bodies[req.url] || '');
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length});
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => console.log('node listening 127.0.0.1:' + server.address().port));
)";

// The body of the server's reply to `request`, empty when it is not a 200.
std::string reply_body(int port, const std::string& request) {
  UniqueFd fd = connect_to(port);
  std::string buffer, body;
  if (!fd.valid() || !send_all(fd.get(), request) || !read_reply(fd.get(), buffer, 5000, &body)) return {};
  return body;
}

// A signed-in account's access token on a platform server, empty on failure.
std::string platform_token(int port, const fs::path& data) {
  kw::test::PlatformClient client(port);
  std::string captcha_id = client.get("/api/v1/auth/captcha", "", kw::test::from_window_page()).text_at("captchaId");
  client.post("/api/v1/auth/sms/send",
              object({{"phone", "13700000000"}, {"captchaId", captcha_id},
                      {"captchaCode", outbox_value(data / "captcha-outbox.txt", captcha_id)}}));
  client.post("/api/v1/auth/register",
              object({{"loginName", "bench"}, {"password", "bench-password"}, {"phonenumber", "13700000000"},
                      {"smsCode", outbox_value(data / "sms-outbox.txt", "13700000000")}}));
  return client.post("/api/v1/auth/login", object({{"loginName", "bench"}, {"password", "bench-password"}}))
      .text_at("accessToken");
}

void print_row(const std::string& name, int connections, const LoadResult& r, const LoadResult& node) {
  std::printf("%-28s %3d  %8.0f %8.0f  %5.2fx   %6.3f %6.3f  %6.3f %6.3f  %5.2fx  %7zu %6zu\n", name.c_str(),
              connections, r.per_second, node.per_second, node.per_second > 0 ? r.per_second / node.per_second : 0,
              r.p50_ms, node.p50_ms, r.p99_ms, node.p99_ms, node.p99_ms > 0 ? r.p99_ms / node.p99_ms : 0, r.fewest,
              r.failed);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Options {
  double seconds = 5;
  int runs = 3;
  fs::path bin_dir;
  std::string only;
  int connections = 0;  // 0: 1, 16 and 64
  double flood = 30;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--seconds") o.seconds = std::atof(argv[i + 1]);
    else if (name == "--runs") o.runs = std::atoi(argv[i + 1]);
    else if (name == "--bin-dir") o.bin_dir = argv[i + 1];
    else if (name == "--only") o.only = argv[i + 1];
    else if (name == "--connections") o.connections = std::atoi(argv[i + 1]);
    else if (name == "--flood") o.flood = std::atof(argv[i + 1]);
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.seconds <= 0 || o.runs <= 0 || o.connections < 0 || o.flood < 0) return std::nullopt;
  return o;
}

std::string program(const Options& o, const char* built, const char* name) {
  return o.bin_dir.empty() ? std::string(built) : (o.bin_dir / name).string();
}

struct Subject {
  std::string name;
  int port;
  std::string request;
  // The head of a request to a route that takes 1 MB, without its framing.
  std::string upload_head;
};

// The secret the backend is started with, as the program would hand it.
constexpr const char* kBackendSecret = "7d1f4a92c6e03b58a1d9f2c47e60b83a5c2d9e1f40b7a63c8e5d2f19a4b06c73";

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: http_bench [--seconds S] [--runs N] [--bin-dir DIR] [--only TEXT] [--connections N] "
                 "[--flood S]\n");
    return 2;
  }
  kw::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path platform_data = dir.path() / "platform-data";
  fs::create_directories(home);
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"KESTRELWIN_PLATFORM_BASE", "https://platform.invalid"},
                                         {"TORVA_BACKEND_PORT", "0"},
                                         {"TORVA_BACKEND_SECRET", kBackendSecret},
                                         {"KESTRELWIN_PLATFORM_SECRET", kw::test::kPlatformSecret},
                                         {"TORVA_DATA_ROOT", (dir.path() / "backend").string()}};
  kw::testing::ServerProcess platform(
      {program(*options, KW_PLATFORM_BIN, "kestrelwin-platform"), "--port", "0", "--data-dir", platform_data.string(),
       "--test-hooks"},
      env, dir.path() / "platform.out", dir.path() / "platform.err", std::regex(R"(listening http://127\.0\.0\.1:(\d+))"));
  kw::testing::ServerProcess backend({program(*options, KW_TORVA_BACKEND_BIN, "torva-backend")}, env,
                                     dir.path() / "backend.out", dir.path() / "backend.err",
                                     std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
  kw::testing::ServerProcess serve({program(*options, KW_KESTRELWIN_BIN, "kestrelwin"), "--serve", "--port", "0"}, env,
                                   dir.path() / "serve.out", dir.path() / "serve.err",
                                   std::regex(kw::testing::kServingLine));
  if (platform.port() == 0 || backend.port() == 0 || serve.port() == 0) {
    std::fprintf(stderr, "a server did not start (platform %d, backend %d, serve %d)\n", platform.port(),
                 backend.port(), serve.port());
    return 1;
  }
  std::string serve_cookie = kw::testing::serve_cookie_line(serve);
  const std::string platform_secret = std::string("X-Kestrelwin-Secret: ") + kw::test::kPlatformSecret + "\r\n";
  std::string token = platform_token(platform.port(), platform_data);
  if (token.empty()) return std::fprintf(stderr, "no platform account\n"), 1;

  const std::vector<Subject> subjects{
      {"platform GET /auth/me", platform.port(),
       "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + platform_secret + "Authorization: Bearer " + token +
           "\r\n\r\n",
       "POST /api/v1/ai/chat-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + platform_secret +
           "Content-Type: application/json\r\n"},
      {"backend GET /api/workspaces", backend.port(),
       "GET /api/workspaces HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Torva-Secret: " + std::string(kBackendSecret) +
           "\r\n\r\n",
       "POST /api/ai/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Torva-Secret: " + std::string(kBackendSecret) +
           "\r\nContent-Type: application/json\r\n"},
      {"serve invoke/health", serve.port(),
       "POST /__kestrel/invoke/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + serve_cookie +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "POST /__kestrel/invoke/import_resources HTTP/1.1\r\nHost: 127.0.0.1\r\n" + serve_cookie},
  };
  // node answers each path with the server's own reply body.
  const fs::path bodies = dir.path() / "bodies.json";
  {
    kw::json::Object by_path;
    for (const Subject& subject : subjects) {
      std::string body = reply_body(subject.port, subject.request);
      if (body.empty()) return std::fprintf(stderr, "%s did not answer 200\n", subject.name.c_str()), 1;
      std::string path = subject.request.substr(subject.request.find(' ') + 1);
      by_path.set(path.substr(0, path.find(' ')), std::move(body));
    }
    std::ofstream(bodies) << kw::json::to_text(kw::json::Value(std::move(by_path)));
  }
  kw::testing::ServerProcess node({"/usr/bin/node", "-e", kNodeServer, bodies.string()}, env, dir.path() / "node.out",
                                  dir.path() / "node.err", std::regex(R"(node listening 127\.0\.0\.1:(\d+))"));
  if (node.port() == 0) return std::fprintf(stderr, "node did not start\n"), 1;

  std::printf("keep-alive, %.0f s runs, median of %d (node and server in turns), %u cores, load %s\n",
              options->seconds, options->runs, std::thread::hardware_concurrency(), load_average().c_str());
  std::printf("%-28s %3s  %8s %8s  %6s   %6s %6s  %6s %6s  %6s  %7s %6s\n", "server", "con", "req/s", "node", "ratio",
              "p50", "node", "p99", "node", "ratio", "fewest", "failed");
  const std::vector<int> levels =
      options->connections > 0 ? std::vector<int>{options->connections} : std::vector<int>{1, 16, 64};
  for (const Subject& subject : subjects) {
    if (subject.name.find(options->only) == std::string::npos) continue;
    for (int connections : levels) {
      auto [server, node_figures] =
          compare(subject.port, node.port(), subject.request, connections, options->seconds, options->runs);
      print_row(subject.name, connections, server, node_figures);
    }
  }
  std::printf("load after the runs %s\n", load_average().c_str());

  const size_t over_cap = kw::http::Limits{}.max_connections + 88;
  std::printf("slowest of 5 requests on fresh connections (aim: 100 ms; -1: unanswered):\n");
  std::printf("  %-28s %16s %16s\n", "", "200 idle+64 slow", "idle over the cap");
  for (const Subject& subject : subjects) {
    if (subject.name.find(options->only) == std::string::npos) continue;
    std::printf("  %-28s %13.1f ms %13.1f ms\n", subject.name.c_str(),
                answered_among(subject.port, subject.request, 200, 64),
                answered_among(subject.port, subject.request, over_cap, 0));
  }
  if (options->flood == 0) return 0;
  std::printf("fresh requests, one a second for %.0f s, while %zu connections send a byte every 2 s and reconnect "
              "at once (aim: all within 2 s; answered in time / asked, slowest; -1: one unanswered in 10 s), load %s:\n",
              options->flood, over_cap, load_average().c_str());
  std::printf("  %-28s %22s %22s\n", "", "slow heads", "slow 1 MB uploads");
  for (const Subject& subject : subjects) {
    if (subject.name.find(options->only) == std::string::npos) continue;
    std::printf("  %-28s", subject.name.c_str());
    for (const std::string& opening : {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "),
                                       subject.upload_head + "Content-Length: 1000000\r\n\r\n{"}) {
      kw::testing::SlowFlood flood(subject.port, over_cap, opening, " ", std::chrono::seconds(2));
      FloodFigures f = answered_during_flood(subject.port, subject.request, options->flood);
      std::printf(" %8d/%-3d %7.0f ms", f.answered_in_time, f.asked, f.slowest_ms);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::printf("load after the floods %s\n", load_average().c_str());
  return 0;
}
