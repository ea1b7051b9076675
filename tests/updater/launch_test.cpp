/*
 * Drives launch_installer from a downloaded file to the recorded process start, without running a
 * real installer. A test first fetches a file through the loopback server so that its path and
 * digest count as verified. It then launches the file and inspects the returned error, the
 * commands in started, the scripts left under tmp and the exit code. Clock and executable path are
 * hooks on env, which makes script names and contents predictable. Hooks must be set before the
 * launch that reads them.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "../shell/host_test_support.h"
#include "commands/updater/scripts.h"
#include "updater/updater_fixture.h"

namespace kw::commands {
namespace {

using namespace std::chrono_literals;
using kw::testing::read_file;
using kw::testing::write_file;

const InstallerReportContext kReport{"https://updates.example.com//", "dev-1", "desktop-windows-x64", "0.16.0",
                                     "0.17.0"};

class Launch : public UpdaterTest {
 protected:
  // The space in the folder shows that paths reach the scripts whole. The parent folder is also
  // what the NSIS installer gets as its install folder.
  const fs::path target = "/opt/Kestrel Win/kestrelwin";

  void SetUp() override {
    UpdaterTest::SetUp();
    // This instant in milliseconds, 1700000000123, becomes the id in the script and log file
    // names. With a frozen clock, two launches in one test want the same names.
    env->wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)); };
    env->current_exe = [this]() -> Result<fs::path, std::string> { return target; };
  }

  // Downloads `name` from a loopback server with its digest checked.
  fs::path verified(const std::string& name, const std::string& body = "installer bytes") {
    // The route is registered and the server started on the first call only. Later calls just add
    // or replace a body that the same route looks up.
    if (!serving_) {
      server.routes().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on a server thread while the test thread fills bodies_, so both sides
        // take the mutex.
        std::lock_guard lock(mutex);
        res.set_content(bodies_[req.matches[1]], "application/octet-stream");
      });
      server.start();
      serving_ = true;
    }
    {
      // The inner scope releases the lock before the download starts. Holding it across
      // download_installer would deadlock, because the handler needs the same mutex to answer.
      std::lock_guard lock(mutex);
      bodies_[name] = body;
    }
    auto got = download_installer(app, server.url("/files/" + name), sha256_of(body), 0, name);
    EXPECT_TRUE(got) << got.error();
    // A failed download is recorded and gives an empty path, so the calling test carries on and
    // fails at its own checks too.
    return got ? fs::path(got->path) : fs::path();
  }

  fs::path temp(const std::string& name) const { return root.path() / "tmp" / name; }

 private:
  bool serving_ = false;
  std::map<std::string, std::string> bodies_;  // guarded by mutex
};

TEST_F(Launch, OnlyAnInstallerVerifiedInThisRunIsStarted) {
  auto calls = std::make_shared<int>(0);
  // The clock moves 1 ms per reading, so the two accepted launches below get different ids. With
  // the frozen clock the second one would find its wrapper name taken and fail. The shared pointer
  // keeps the counter alive for as long as the hook is.
  env->wall_now = [calls] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(++*calls)); };
  fs::path good = verified("kw-setup.msi");
  // Being in the updates folder is not enough: this file never went through a download.
  write_file(updates() / "dropped.msi", "never downloaded");
  // The bytes, and so the digest, equal those of the verified file, but the path does not.
  // Matching content elsewhere must still be refused.
  write_file(root.path() / "elsewhere" / "kw.msi", "installer bytes");
  fs::path unchecked;
  {
    // A download without a digest is not a verified one.
    auto got = download_installer(app, server.url("/files/kw-setup.msi"), "", 0, "unchecked.msi");
    ASSERT_TRUE(got);
    unchecked = got->path;
  }
  fs::path changed = verified("changed.exe");
  // The path stays a verified one while its content no longer matches the recorded digest.
  write_file(changed, "replaced after the check");
  fs::path link = root.path() / "link.msi";
  // The link lies outside the updates folder but resolves to the verified file, so it is accepted.
  fs::create_symlink(good, link);

  struct Row {
    std::string path;
    std::string expected;  // "" = accepted
  };
  const std::string refused = "安装包未经本次下载校验,拒绝启动: ";
  // A path that does not exist is reported as missing, the empty path included. One that exists
  // but is not verified, even the updates folder itself, is refused with the path as the caller
  // wrote it.
  for (const auto& row : std::vector<Row>{
           {(updates() / "missing.msi").string(), "安装包不存在: " + (updates() / "missing.msi").string()},
           {"", "安装包不存在: "},
           {(updates() / "dropped.msi").string(), refused + (updates() / "dropped.msi").string()},
           {(root.path() / "elsewhere" / "kw.msi").string(), refused + (root.path() / "elsewhere" / "kw.msi").string()},
           {unchecked.string(), refused + unchecked.string()},
           {changed.string(), refused + changed.string()},
           {updates().string(), refused + updates().string()},
           {link.string(), ""},
           {good.string(), ""},
       }) {
    auto got = launch_installer(app, row.path, std::nullopt);
    EXPECT_EQ(got ? "" : got.error(), row.expected) << row.path;
  }
  // Only the link and the good file start a process; the refused rows must leave no trace here.
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(Launch, AnMsiIsHandedToAHiddenWrapperAndTheAppExits) {
  // The upper-case extension checks that the installer kind is chosen without regard to case.
  fs::path msi = verified("Kw-Setup.MSI");
  // The scripts get the verified file's resolved path, whatever path the
  // caller gave, with its digest and this process's id.
  auto got = launch_installer(app, (updates() / ".." / "updates" / "Kw-Setup.MSI").string(), kReport);
  ASSERT_TRUE(got) << got.error();
  // These three values are what the wrapper needs: which file to run, which digest it must still
  // have, and which process to wait for.
  const handover::HandOverTarget installer{fs::canonical(msi).string(), sha256_of("installer bytes"), ::getpid()};

  const std::string id = "1700000000123";
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "cmd.exe");
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"/c", "start", "/b", "powershell", "-NoProfile", "-NonInteractive",
                                      "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                                      temp("kw-msi-wrapper-" + id + ".ps1").string()}));
  using namespace handover;
  auto launch = launch_step(InstallerKind::Msi, temp("kw-msi-launch-" + id + ".ps1").string());
  auto report = report_step(InstallerKind::Msi, temp("kw-msi-report-" + id + ".ps1").string());
  // The whole file is compared with what the builder returns for the expected arguments. This test
  // therefore covers the choice of paths and steps, while scripts_test.cpp covers the script text
  // itself.
  EXPECT_EQ(read_file(temp("kw-msi-wrapper-" + id + ".ps1")),
            build_msi_wrapper(temp("kw-msi-wrapper-" + id + ".log").string(),
                              temp("kw-msi-install-" + id + ".log").string(), installer, report, launch));
  EXPECT_EQ(read_file(temp("kw-msi-launch-" + id + ".ps1")), build_launcher_script(kReport, target.string()));
  EXPECT_EQ(read_file(temp("kw-msi-report-" + id + ".ps1")), build_install_report_script(kReport));
  // Exactly mode 0600, with no access for group or others.
  EXPECT_EQ(fs::status(temp("kw-msi-wrapper-" + id + ".ps1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(exit_code, -1);  // not before the answer has gone out
  // The exit arrives some time after launch_installer has returned, so it is polled for up to five
  // seconds.
  ASSERT_TRUE(test::wait_for([&] { return exit_code != -1; }, 5s));
  EXPECT_EQ(exit_code, 0);
}

TEST_F(Launch, AnExeIsHandedToTheNsisWrapperWithItsInstallFolder) {
  fs::path exe = verified("kw-setup.EXE");
  struct Row {
    fs::path target;
    std::vector<std::string> args;
  };
  // The install folder is the parent of the running executable: "/opt/Kestrel Win/kestrelwin"
  // gives "/D=/opt/Kestrel Win" and "/kestrelwin" gives "/D=/". A bare name or an empty path has
  // no parent, so /D is left out.
  for (const auto& row : std::vector<Row>{
           {"/opt/Kestrel Win/kestrelwin", {"/S", "/D=/opt/Kestrel Win"}},
           {"/kestrelwin", {"/S", "/D=/"}},
           {"kestrelwin", {"/S"}},
           {"", {"/S"}},
       }) {
    std::error_code ec;
    // The frozen clock gives all rows the same script names, and existing scripts are not
    // overwritten. Without this cleanup the second row would fail.
    fs::remove_all(root.path() / "tmp", ec);
    env->current_exe = [&]() -> Result<fs::path, std::string> { return row.target; };
    ASSERT_TRUE(launch_installer(app, exe.string(), std::nullopt)) << row.target;
    const std::string id = "1700000000123";
    using namespace handover;
    auto launch = launch_step(InstallerKind::Nsis, temp("kw-nsis-launch-" + id + ".ps1").string());
    EXPECT_EQ(read_file(temp("kw-nsis-wrapper-" + id + ".ps1")),
              build_nsis_wrapper(temp("kw-nsis-wrapper-" + id + ".log").string(),
                                 HandOverTarget{fs::canonical(exe).string(), sha256_of("installer bytes"), ::getpid()},
                                 row.args,
                                 std::nullopt, row.target.string(), launch))
        << row.target;
    // Without a report context no report script is written, and the launcher notes that it skips
    // the upload.
    EXPECT_FALSE(fs::exists(temp("kw-nsis-report-" + id + ".ps1")));
    EXPECT_NE(read_file(temp("kw-nsis-launch-" + id + ".ps1")).find("no report_ctx, skip remote upload"),
              std::string::npos);
  }
}

TEST_F(Launch, ScriptsThatCannotBeWrittenFallBackOrFail) {
  fs::path msi = verified("kw.msi");
  const std::string id = "1700000000123";
  // Names already taken: scripts are only ever created, never overwritten.
  write_file(temp("kw-msi-launch-" + id + ".ps1"), "someone else's");
  write_file(temp("kw-msi-report-" + id + ".ps1"), "someone else's");
  // Losing the launch and report scripts does not stop the update. The wrapper then starts the
  // program directly and has no step for uploading a failure report.
  ASSERT_TRUE(launch_installer(app, msi.string(), kReport));
  std::string wrapper = read_file(temp("kw-msi-wrapper-" + id + ".ps1"));
  EXPECT_NE(wrapper.find("Fallback: starting exe directly..."), std::string::npos);
  EXPECT_EQ(wrapper.find("kw-launch ps1"), std::string::npos);
  EXPECT_EQ(wrapper.find("Uploading failure report..."), std::string::npos);
  EXPECT_EQ(read_file(temp("kw-msi-launch-" + id + ".ps1")), "someone else's");

  started.clear();
  // The first launch wrote the wrapper under this same id, so its name is now taken as well. There
  // is no fallback for the wrapper, so the launch fails and starts nothing.
  auto again = launch_installer(app, msi.string(), kReport);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "写 MSI wrapper.ps1 失败: File exists");
  EXPECT_TRUE(started.empty());
}

TEST_F(Launch, MachineFailuresAreNamed) {
  fs::path exe = verified("kw.exe");
  struct Row {
    const char* name;
    std::function<void(UpdaterEnvironment&)> setup;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{
           {"no executable path",
            [](auto& e) { e.current_exe = []() -> Result<fs::path, std::string> { return err("gone"); }; },
            "获取 current_exe 失败: gone"},
           {"no temporary folder",
            [](auto& e) { e.temp_dir = []() -> Result<fs::path, std::string> { return err("unset"); }; },
            "创建 temp 目录失败: unset"},
           {"this platform",
            [](auto& e) {
              // The real machine's hooks replace the recording ones, so the row expects the
              // message given where hidden starts are not supported.
              e.start_hidden = machine_updater_environment().start_hidden;
              e.can_start_hidden = machine_updater_environment().can_start_hidden;
            },
            "spawn NSIS wrapper.ps1 失败: cmd.exe: not supported on this platform (Windows only)"},
       }) {
    // The environment is restored after the launch, so a row sees its own failure and not that of
    // the row before.
    UpdaterEnvironment saved = *env;
    row.setup(*env);
    std::error_code ec;
    fs::remove_all(root.path() / "tmp", ec);
    auto got = launch_installer(app, exe.string(), std::nullopt);
    *env = saved;
    EXPECT_EQ(got ? "ok" : got.error(), row.expected) << row.name;
    // A hand-over that cannot happen leaves no script behind.
    std::vector<std::string> left;
    // If tmp was never created, the error code makes the iterator an end iterator and the list
    // stays empty, which passes too.
    for (const auto& entry : fs::directory_iterator(root.path() / "tmp", ec)) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << row.name << ": " << ::testing::PrintToString(left);
  }
  // A successful launch requests its exit with a delay, so the check for no exit waits a while
  // first.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(exit_code, -1);
}

// Whatever the digest, a file of a type the machine does not hand over is
// refused: the desktop would run a script, or open an archive, while the
// person is told the installer started.
TEST_F(Launch, OnlyTypesTheMachineHandsOverAreStarted) {
  struct Row {
    const char* name;
    std::vector<std::string> types;
  };
  // Only the last extension counts, so "kw-setup.msi.sh" is a script and not an MSI. A name
  // without extension is refused, as is a known type the machine does not list: any type with an
  // empty list, or an EXE where only "msi" is listed.
  for (const auto& row : std::vector<Row>{
           {"update-0.18.1.sh", {"msi", "exe"}},
           {"kw-portable.zip", {"msi", "exe"}},
           {"kw-setup.msi.sh", {"msi", "exe"}},
           {"kw-setup", {"msi", "exe"}},
           {"kw-setup.msi", {}},
           {"kw-setup.EXE", {"msi"}},
       }) {
    env->installer_types = [types = row.types] { return types; };
    fs::path file = verified(row.name);
    auto got = launch_installer(app, file.string(), kReport);
    EXPECT_EQ(got ? "ok" : got.error(), "此平台不能启动这种安装包: " + file.string()) << row.name;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(started.empty());
  // The refusal comes before the temporary folder is even created.
  EXPECT_FALSE(fs::exists(root.path() / "tmp"));
  EXPECT_EQ(exit_code, -1);
}

// An app with default host hooks offers no installer types.
TEST(InstallerTypes, NoneOnThisMachine) {
  shell::AppHandle app{shell::HostHooks{}};
  EXPECT_EQ(installer_types(app), std::vector<std::string>{});
}

}  // namespace
}  // namespace kw::commands
