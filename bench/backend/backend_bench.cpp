// Speed of torva-backend's chat stream (a program, not a test):
//   - the delay a streamed chunk gains by passing through the backend: a
//     fake vendor on loopback stamps each chunk with the time it wrote it,
//     the page side notes when the translated event arrived; the same
//     chunks read straight from the vendor give the baseline;
//   - 50 streams at once, every one of them complete, with their delays.
// Figures: median and 99th percentile, in microseconds.
//
//   backend_bench [chunks per stream] [concurrent streams]
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.h"
#include "support/backend_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int g_chunks = 200;

// Each chunk's content is the time (ns) at which the vendor wrote it.
void stamped_stream(const kw::http::Request&, kw::http::Response& res) {
  auto n = std::make_shared<int>(0);
  res.set_chunked_content_provider("text/event-stream", [n](size_t, kw::http::DataSink& sink) {
    if (*n == g_chunks) {
      std::string end = "data: [DONE]\n\n";
      sink.write(end.data(), end.size());
      sink.done();
      return true;
    }
    ++*n;
    std::string piece = fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", now_ns());
    sink.write(piece.data(), piece.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  });
}

// The run's secret the backend is started with, as the program would hand it.
constexpr const char* kSecret = "0b7e4c91d2a35f8610e9c7b4a2d58f3e16c0a9b7d4e2f5813a6c9e0b7d4f2a15";

// Reads a stream and notes, per stamp found, arrival minus stamp.
std::vector<double> read_delays(httplib::Client& client, const std::string& path, const std::string& body) {
  std::vector<double> delays;
  std::string buffer;
  static const std::regex stamp(R"(\"(\d{10,})\")");
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.body = body;
  req.set_header("Content-Type", "application/json");
  req.set_header("Origin", "kestrel://localhost");
  req.set_header("X-Torva-Secret", kSecret);
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    int64_t arrived = now_ns();
    buffer.append(data, n);
    size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string event = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      std::smatch m;
      if (std::regex_search(event, m, stamp)) delays.push_back((arrived - std::stoll(m[1].str())) / 1000.0);
    }
    return true;
  };
  client.send(req);
  return delays;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One stream alone against the vendor read straight, then `streams` at
// once; true when every stream was complete.
bool measure(int vendor_port, int port, int streams) {
  std::string body = fmt::format(
      R"({{"vendorType":"custom","baseUrl":"http://127.0.0.1:{}/v1","apiKey":"k","model":"m","messages":[{{"role":"user","content":"x"}}]}})",
      vendor_port);

  httplib::Client direct("127.0.0.1", vendor_port);
  auto baseline = read_delays(direct, "/v1/chat/completions", body);
  httplib::Client through("127.0.0.1", port);
  through.set_read_timeout(120, 0);
  auto single = read_delays(through, "/api/ai/chat-stream", body);
  fmt::print("one stream, {} chunks: vendor -> page straight {:.0f} us median; through the backend {:.0f} us median, "
             "{:.0f} us p99; added {:.0f} us at the median\n",
             g_chunks, percentile(baseline, 0.5), percentile(single, 0.5), percentile(single, 0.99),
             percentile(single, 0.5) - percentile(baseline, 0.5));

  std::mutex mutex;
  std::vector<double> all;
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      auto d = read_delays(c, "/api/ai/chat-stream", body);
      if (static_cast<int>(d.size()) == g_chunks) ++complete;
      std::lock_guard lock(mutex);
      all.insert(all.end(), d.begin(), d.end());
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("{} concurrent streams: {} complete in {:.2f} s; chunk delay {:.0f} us median, {:.0f} us p99\n", streams,
             complete.load(), seconds, percentile(all, 0.5), percentile(all, 0.99));
  return complete.load() == streams;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_chunks = std::atoi(argv[1]);
  int streams = argc > 2 ? std::atoi(argv[2]) : 50;

  kw::http::Server vendor;
  vendor.Post("/v1/chat/completions", stamped_stream);
  int vendor_port = *vendor.bind("127.0.0.1", 0);
  std::thread vendor_thread([&] { vendor.run(); });

  fs::path dir = fs::temp_directory_path() / fmt::format("kw-backend-bench-{}", getpid());
  fs::create_directories(dir / "data");
  bool ok = false;
  {
    kw::testing::BackendProcess backend(KW_TORVA_BACKEND_BIN, dir / "out.txt", dir / "err.txt",
                                        {{"TORVA_DATA_ROOT", (dir / "data").string()},
                                         {"TORVA_BACKEND_PORT", "0"},
                                         {"TORVA_BACKEND_SECRET", kSecret}});
    if (backend.port() == 0) {
      std::fprintf(stderr, "backend_bench: torva-backend did not start\n");
    } else {
      ok = measure(vendor_port, backend.port(), streams);
    }
  }
  vendor.stop();
  vendor_thread.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
