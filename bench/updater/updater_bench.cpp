// Installer download benchmark. Prints, from one run on one disk:
//  1. downloading a 200 MB installer from a loopback HTTP server with
//     download_installer (size and SHA-256 checked, progress events) against
//     `curl -s -o` of the same file from the same server, as a ratio of
//     throughputs (median of 5 runs each);
//     and SHA-256 alone over the same number of bytes in memory, the floor
//     that no checked download can beat on this machine;
//  2. the peak resident memory of the process during our downloads, and
//     how much it grew over the resident memory before them.
//
// The server runs in a child process so that its memory is not counted.
//
// Usage: updater_bench [work folder]  (default: a new folder under $TMPDIR)
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/updater/updater.h"
#include "common/sha256.h"
#include "shell/app_handle.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSize = 200ull * 1000 * 1000;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Writes the installer and answers its digest.
std::string generate(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  kw::Sha256 digest;
  for (uint64_t written = 0; written < kSize;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), kSize - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    digest.update(std::string_view(block.data(), n));
    written += n;
  }
  return kw::hex_lower(digest.finish());
}

// Serves `file` at /installer.exe from a child process; answers its port.
int serve_in_child(const fs::path& file, pid_t& child) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    httplib::Server server;
    server.Get("/installer.exe", [&](const httplib::Request&, httplib::Response& res) {
      auto fd = std::make_shared<int>(::open(file.c_str(), O_RDONLY));
      res.set_content_provider(
          kSize, "application/octet-stream",
          [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
            ssize_t n = ::pread(*fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
          },
          [fd](bool) { ::close(*fd); });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  int port = -1;
  if (::read(fds[0], &port, sizeof port) != sizeof port) port = -1;
  ::close(fds[0]);
  return port;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("kw-updater-bench-{}", ::getpid());
  fs::create_directories(work);
  fs::path source = work / "source.exe";
  std::string digest = generate(source);

  pid_t child = -1;
  int port = serve_in_child(source, child);
  if (port <= 0) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  std::string url = fmt::format("http://127.0.0.1:{}/installer.exe", port);

  kw::shell::AppHandle app{kw::shell::HostHooks{
      .emit = [](std::string_view, std::string) {}, .exit = nullptr, .data_root = [work]() {
        return kw::Result<fs::path, std::string>(work / "data");
      }}};

  std::vector<double> ours, theirs;
  long rss_before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak count
  for (int run = 0; run < kRuns; ++run) {
    fs::remove(work / "curl.exe");
    auto t = Clock::now();
    std::string command = fmt::format("curl -s -o '{}' '{}'", (work / "curl.exe").string(), url);
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      break;
    }
    theirs.push_back(seconds_since(t));

    fs::remove(work / "data" / "updates" / "installer.exe");
    t = Clock::now();
    auto got = kw::commands::download_installer(app, url, digest, kSize, "installer.exe");
    ours.push_back(seconds_since(t));
    if (!got) {
      std::fprintf(stderr, "download_installer failed: %s\n", got.error().c_str());
      break;
    }
  }
  long peak = status_kib("VmHWM:");

  // The floor of any checked download: hashing the bytes, one thread.
  std::string block(1 << 20, 'x');
  auto t = Clock::now();
  kw::Sha256 floor_digest;
  for (uint64_t done = 0; done < kSize; done += block.size()) floor_digest.update(block);
  (void)floor_digest.finish();
  double hash_s = seconds_since(t);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (ours.size() != kRuns || theirs.size() != kRuns) return 1;

  double mb = static_cast<double>(kSize) / 1e6;
  double ours_s = median(ours), theirs_s = median(theirs);
  std::printf("download 200 MB over loopback (median of %d)\n", kRuns);
  std::printf("  curl -o            %7.3f s  %7.0f MB/s\n", theirs_s, mb / theirs_s);
  std::printf("  download_installer %7.3f s  %7.0f MB/s  (size and SHA-256 checked)\n", ours_s, mb / ours_s);
  std::printf("  throughput ratio   %6.1f %% of curl -o\n", 100.0 * theirs_s / ours_s);
  std::printf("  SHA-256 alone      %7.3f s  %7.0f MB/s  (the floor: at most %.1f %% of curl -o)\n", hash_s,
              mb / hash_s, 100.0 * theirs_s / hash_s);
  std::printf("peak resident memory during the downloads: %.1f MiB (%.1f MiB before them, +%.1f MiB)\n",
              peak / 1024.0, rss_before / 1024.0, (peak - rss_before) / 1024.0);
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
