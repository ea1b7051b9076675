// The real program: killed in the middle of a download, then started
// again; and its memory while it is sent a huge version-check reply.
#include <fstream>

#include <gtest/gtest.h>

#include "../shell/host_test_support.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"
#include "updater/updater_server.h"

namespace kw::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kw::testing::HeadlessProcess;

// Two runs share one home folder. The first is killed when a partial file is known to be on disk,
// and the second must have removed that file by the time it answers its first call.
TEST(DownloadKill, AKillMidDownloadLeavesNoTemporaryAfterTheNextStart) {
  kw::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::path updates = home / "com.torva.explorer" / "updates";
  test::LoopbackServer server;
  // 100,000 bytes of an announced MiB, then nothing until the server stops.
  server.routes().Get("/kw.exe", [&server](const httplib::Request&, httplib::Response& res) {
    // Holding the connection open without sending more keeps the download unfinished, so the
    // temporary file stays at 100,000 of 1,048,576 bytes until the kill.
    res.set_content_provider(1 << 20, "application/octet-stream", [&server](size_t, size_t, httplib::DataSink& sink) {
      std::string part(100'000, 'k');
      sink.write(part.data(), part.size());
      server.hold(120s);
      return false;
    });
  });
  server.start();
  auto temporaries = [&] {
    std::vector<fs::path> found;
    // With an error code, a folder that does not exist yet gives an empty list instead of an
    // exception, so this can be polled from the start.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates, ec)) {
      if (e.path().filename().string().starts_with(".kw-download..")) found.push_back(e.path());
    }
    return found;
  };

  {
    HeadlessProcess program(KW_KESTRELWIN_PATH, home, dir.path() / "stderr-1.txt");
    ASSERT_TRUE(program.started());
    // No answer is awaited here: the download cannot finish while the server holds its reply.
    program.send("download_installer", R"({"url":")" + server.url("/kw.exe") +
                                           R"(","expectedSha256":"","expectedSize":0,"filename":"kw.exe"})");
    ASSERT_TRUE(test::wait_for(
        [&] {
          auto found = temporaries();
          std::error_code ec;
          // The exact size shows that all the server sent has reached the file. If file_size fails
          // it returns the largest value, which does not match, and the poll goes on.
          return found.size() == 1 && fs::file_size(found[0], ec) == 100'000;
        },
        120s));
    program.kill9();
  }
  // The file must outlive the kill, or the later check for an empty list would prove nothing about
  // the next start.
  ASSERT_EQ(temporaries().size(), 1u);

  HeadlessProcess again(KW_KESTRELWIN_PATH, home, dir.path() / "stderr-2.txt");
  ASSERT_TRUE(again.started());
  auto health = again.call("health", "{}");
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::is_directory(updates));
  EXPECT_EQ(again.finish(), 0);
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the key match a whole field name. stol skips the blanks before the number
    // and stops at the unit after it.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A 256 MiB reply is refused and the program's peak memory stays near what
// it held before: the reply is never held whole.
TEST(CheckReplyMemory, AHugeReplyLeavesTheProgramsMemoryNearIdle) {
  kw::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  test::LoopbackServer server;
  const uint64_t huge = uint64_t{256} << 20;
  server.routes().Post("/api/v1/version/check", [huge](const httplib::Request&, httplib::Response& res) {
    // `sent` lives in the mutable lambda and carries over between calls. The first piece opens a
    // JSON string that is never closed, and each later piece adds a MiB of it. After the short
    // opening, 255 such pieces fit under 256 MiB and the next would pass it, so the provider then
    // returns false.
    res.set_chunked_content_provider("application/json", [huge, sent = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
      std::string part = sent == 0 ? R"({"code":0,"data":{"hasUpdate":true,"releaseNotes":")" : std::string(1 << 20, 'n');
      if (sent + part.size() > huge || !sink.write(part.data(), part.size())) return false;
      sent += part.size();
      return true;
    });
  });
  server.start();

  HeadlessProcess program(KW_KESTRELWIN_PATH, home, dir.path() / "stderr.txt");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.call("health", "{}").has_value());
  // Measured after a first answered call, so the cost of starting up counts as idle memory and not
  // as growth.
  long idle = status_kib(program.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  // The peak from here on ("5" resets VmHWM to the present size).
  std::ofstream(fs::path("/proc") / std::to_string(program.pid()) / "clear_refs") << "5";
  auto answer = program.call("check_for_update", R"({"req":{"serverBase":")" + server.base() +
                                                     R"(","platform":"desktop-linux-x64","currentVersion":"0.16.0","deviceId":"d"}})");
  ASSERT_TRUE(answer.has_value());
  const json::Value* error = answer->get("err");
  ASSERT_TRUE(error && error->is_string());
  // The limit named in the message is 512 KiB, a tiny part of what the server is ready to send.
  EXPECT_EQ(error->as_string(), "解析版本检查响应失败: 响应超过 524288 字节的上限");
  long peak = status_kib(program.pid(), "VmHWM");
  // Both figures are in KiB, so the allowance is 64 MiB, a quarter of the full reply.
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace kw::commands
