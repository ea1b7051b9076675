// The real program killed in the middle of a download, then started again.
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

TEST(DownloadKill, AKillMidDownloadLeavesNoTemporaryAfterTheNextStart) {
  kw::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::path updates = home / "com.torva.explorer" / "updates";
  test::LoopbackServer server;
  // 100,000 bytes of an announced MiB, then nothing until the server stops.
  server.routes().Get("/kw.exe", [&server](const httplib::Request&, httplib::Response& res) {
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
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates, ec)) {
      if (e.path().filename().string().starts_with(".kw-download..")) found.push_back(e.path());
    }
    return found;
  };

  {
    HeadlessProcess program(KW_KESTRELWIN_PATH, home, dir.path() / "stderr-1.txt");
    ASSERT_TRUE(program.started());
    program.send("download_installer", R"({"url":")" + server.url("/kw.exe") +
                                           R"(","expectedSha256":"","expectedSize":0,"filename":"kw.exe"})");
    ASSERT_TRUE(test::wait_for(
        [&] {
          auto found = temporaries();
          std::error_code ec;
          return found.size() == 1 && fs::file_size(found[0], ec) == 100'000;
        },
        120s));
    program.kill9();
  }
  ASSERT_EQ(temporaries().size(), 1u);

  HeadlessProcess again(KW_KESTRELWIN_PATH, home, dir.path() / "stderr-2.txt");
  ASSERT_TRUE(again.started());
  auto health = again.call("health", "{}");
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::is_directory(updates));
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace kw::commands
