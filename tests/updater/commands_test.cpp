/*
 * Sends the updater commands through the dispatcher by name with JSON text and compares each
 * answer with a whole expected string. The fixture adds the commands to the base updater fixture,
 * and call() turns the responder's callback into a returned value. One test runs a table of
 * argument shapes against a loopback server and then launches the installer that a row of the
 * table downloaded, so the last checks depend on that row having run.
 */
#include <condition_variable>

#include <gtest/gtest.h>

#include "../shell/host_test_support.h"
#include "json/reader.h"
#include "updater/updater_fixture.h"

namespace kw::commands {
namespace {

// The four commands as the page calls them: by name, with JSON arguments.
class UpdaterCommands : public UpdaterTest {
 protected:
  shell::Dispatcher dispatcher;

  void SetUp() override {
    UpdaterTest::SetUp();
    register_updater_commands(dispatcher);
  }

  // Blocks until the responder has run, so it works for a command that answers on another thread
  // as well as on this one. The "ok " or "err " in front lets a single string comparison cover
  // both outcome and body. `args` must be valid JSON, because the parse result is dereferenced
  // directly.
  std::string call(const std::string& name, std::string_view args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<shell::Answer> answer;
    shell::Call c{name, *json::parse(args), shell::Responder([&](shell::Answer a) {
                    // Notifying while the lock is held keeps the waiter from returning, and so
                    // destroying `cv`, before notify_all has finished.
                    std::lock_guard lock(m);
                    answer = std::move(a);
                    cv.notify_all();
                  })};
    EXPECT_TRUE(dispatcher.invoke(app, c)) << name;
    std::unique_lock lock(m);
    // The predicate is tested before sleeping, so an answer that came during invoke() is not
    // missed.
    cv.wait(lock, [&] { return answer.has_value(); });
    return (answer->ok ? "ok " : "err ") + answer->body;
  }
};

TEST_F(UpdaterCommands, ArgumentsArriveUnderTheirKeys) {
  std::string body = "installer";
  server.routes().Get("/kw.exe", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.routes().Post("/api/v1/version/check", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"data":{"hasUpdate":false,"isForce":false}})", "application/json");
  });
  server.start();
  std::string path = (updates() / "kw.exe").string();
  // The expected size 9 is the length of "installer".
  std::string download_args = R"({"url":")" + server.url("/kw.exe") + R"(","expectedSha256":")" + sha256_of(body) +
                              R"(","expectedSize":9,"filename":"kw.exe"})";
  struct Row {
    std::string name;
    std::string args;
    std::string expected;
  };
  // `req` may also be an array, read by position: "beta" in sixth place is refused because a
  // sequence belongs there. A null reportCtx passes and the launch goes on to look for the file,
  // while an incomplete one fails before the path matters.
  for (const auto& row : std::vector<Row>{
           {"check_for_update",
            R"({"req":{"serverBase":")" + server.base() +
                R"(","platform":"p","currentVersion":"1","deviceId":"d","tags":null}})",
            R"(ok {"hasUpdate":false,"isForce":false})"},
           {"check_for_update", R"({"req":["http://127.0.0.1:1","p","1","d",null,"beta"]})",
            R"(err invalid args `req` for command `check_for_update`: invalid type: string "beta", expected a sequence)"},
           {"check_for_update", "{}",
            "err invalid args `req` for command `check_for_update`: command check_for_update missing required key req"},
           {"download_installer", R"({"url":"x","expectedSha256":"","expectedSize":-1,"filename":"a"})",
            "err invalid args `expectedSize` for command `download_installer`: invalid value: integer `-1`, expected "
            "u64"},
           {"download_installer", download_args,
            "ok " + records::to_json_text(DownloadInstallerResult{path, body.size(), sha256_of(body)})},
           {"launch_installer", R"({"path":"/nowhere.msi","reportCtx":{"reportBase":"b","deviceId":"d",)"
                                R"("platform":"p","fromVer":"1"}})",
            "err invalid args `reportCtx` for command `launch_installer`: missing field `toVer`"},
           {"launch_installer", R"({"path":"/nowhere.msi","reportCtx":null})", "err 安装包不存在: /nowhere.msi"},
           {"open_updates_dir", "[]", "ok " + records::to_json_text(updates().string())},
           {"installer_types", "{}", R"(ok ["msi","exe"])"},
           {"cancel_installer_download", "{}", "ok false"},
           {"cancel_installer_download", R"({"downloadId":"not started"})", "ok false"},
       }) {
    EXPECT_EQ(call(row.name, row.args), row.expected) << row.name << " " << row.args;
  }
  // Launches the file left by the successful download row, this time without any reportCtx key.
  EXPECT_EQ(call("launch_installer", R"({"path":")" + path + R"("})"), "ok null");
  EXPECT_EQ(started.size(), 1u);
  // Polled, since the exit code may be set only after the answer has been given.
  EXPECT_TRUE(test::wait_for([&] { return exit_code == 0; }));
}

}  // namespace
}  // namespace kw::commands
