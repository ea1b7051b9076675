#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "index/app_state.h"
#include "index/profile_state.h"
#include "platform/fatal_dialog.h"
#include "shell/crash_log.h"
#include "shell/startup.h"
#include "subprocess.h"
#include "support/temp_dir.h"

namespace kw::startup {
namespace {

namespace fs = std::filesystem;
using kw::testing::Child;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

constexpr const char* kDataDirText =
    "Kestrelwin 启动失败:无法定位用户数据目录\n\n详情:unknown path\n\n请联系管理员或重新安装。";

shell::AppHandle app_on(Result<fs::path, std::string> root) {
  return shell::AppHandle(shell::HostHooks{.emit = nullptr, .exit = nullptr, .data_root = [root] { return root; }});
}

// The crash log holds exactly one entry with this message.
void expect_one_entry(const fs::path& root, const std::string& message) {
  std::string log = read_file(root / "crash.log");
  ASSERT_TRUE(log.starts_with("=== ")) << log;
  auto header_end = log.find(" ===\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(log.substr(header_end + 5), message + "\n\n");
}

TEST(Startup, PreparesStatesAndTheBackendFolder) {
  TempDir tmp;
  auto app = app_on(tmp / "root");
  ASSERT_TRUE(prepare_app(app).ok());
  ASSERT_NE(app.try_state<ProfileState>(), nullptr);
  auto* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  auto lock = state->db.lock();
  EXPECT_EQ(**(**lock)->query_int("SELECT version FROM schema_meta"), 9);
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "backend-data"));
  EXPECT_EQ(read_file(tmp / "root" / "profiles" / ".migrated-v101"), "1");
}

// The data root holds the person's files, accounts and keys: it is the
// user's alone, whoever created it first. A link and the folder above are
// the person's own choice and stay as they are.
TEST(Startup, TheDataRootIsTheUsersAlone) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    fs::perms expected;
  };
  const auto kOpen = static_cast<fs::perms>(0755);
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, fs::perms::owner_all},
      {"created open by an earlier version",
       [&](const fs::path& root) {
         fs::create_directories(root);
         fs::permissions(root, kOpen);
       },
       fs::perms::owner_all},
      {"a link to an open folder",
       [&](const fs::path& root) {
         fs::create_directories(root.parent_path() / "elsewhere");
         fs::permissions(root.parent_path() / "elsewhere", kOpen);
         fs::create_directory_symlink(root.parent_path() / "elsewhere", root);
       },
       kOpen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::create_directories(tmp / "share");
    fs::permissions(tmp / "share", kOpen);
    fs::path root = tmp / "share" / "root";
    row.arrange(root);
    auto app = app_on(root);
    ASSERT_TRUE(prepare_app(app).ok());
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    EXPECT_EQ(mode(root), static_cast<unsigned>(row.expected));
    EXPECT_EQ(mode(tmp / "share"), static_cast<unsigned>(kOpen));
    EXPECT_TRUE(fs::is_directory(root / "backend-data"));
  }
}

TEST(Startup, BackendDataThatIsAFileDoesNotStopTheStart) {
  TempDir tmp;
  write_file(tmp / "root" / "backend-data", "");
  auto app = app_on(tmp / "root");
  EXPECT_TRUE(prepare_app(app).ok());
  EXPECT_NE(app.try_state<AppState>(), nullptr);
}

TEST(Startup, FatalFailuresCarryCodeTextAndCrashLog) {
  {
    auto app = app_on(err(std::string("unknown path")));
    auto r = prepare_app(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 1);
    EXPECT_EQ(r.error().message, kDataDirText);
    EXPECT_EQ(app.try_state<ProfileState>(), nullptr);
  }
  {
    TempDir tmp;
    write_file(tmp / "root" / "profiles", "");
    auto app = app_on(tmp / "root");
    auto r = prepare_app(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 4);
    EXPECT_EQ(r.error().message, "Kestrelwin 启动失败:数据目录迁移错误\n\n详情:Not a directory\n\n请联系管理员。");
    expect_one_entry(tmp / "root", r.error().message);
    EXPECT_EQ(app.try_state<ProfileState>(), nullptr);
  }
  {
    TempDir tmp;
    auto app = app_on(tmp / "root");
    auto r = prepare_app(app, [] { return db::DbResult<db::ConnectionPtr>(err(db::DbError::io("disk full"))); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 2);
    EXPECT_EQ(r.error().message, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:io error: disk full\n\n请联系管理员或重装。");
    expect_one_entry(tmp / "root", r.error().message);
    EXPECT_NE(app.try_state<ProfileState>(), nullptr);
    EXPECT_EQ(app.try_state<AppState>(), nullptr);
  }
}

TEST(Startup, EndStartupShowsTheTextAndExitsWithTheCode) {
  Child child([] { end_startup(StartupFailure{2, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:x\n\n请联系管理员或重装。"}); });
  std::string err;
  EXPECT_EQ(child.finish(err), 2);
  EXPECT_EQ(err, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:x\n\n请联系管理员或重装。\n");
}

TEST(Startup, TheBinaryExitsWith1WithoutADataFolder) {
  Child child(Child::exec({KW_KESTRELWIN_BIN, "--headless"}, {}));
  std::string err;
  EXPECT_EQ(child.finish(err), 1);
  EXPECT_NE(err.find(kDataDirText), std::string::npos) << err;
}

// A relative XDG_DATA_HOME is no data folder: it is passed over for the
// home folder's ".local/share", as an empty one is.
TEST(Startup, ARelativeOrEmptyDataHomeFallsBackToTheHomeFolder) {
  for (const char* data_home : {"relative/data", ""}) {
    SCOPED_TRACE(data_home);
    TempDir tmp;
    Child child(Child::exec({KW_KESTRELWIN_BIN, "--headless"},
                            {std::string("XDG_DATA_HOME=") + data_home, "HOME=" + tmp.path().string()}));
    child.write_line(R"({"id":1,"cmd":"switch_data_profile","args":{"req":{"profileKey":"user-1"}}})");
    std::string answer = child.read_line();
    while (answer.starts_with(R"({"event")")) answer = child.read_line();
    EXPECT_EQ(answer, R"({"id":1,"ok":{"ok":true,"pendingLegacyAvailable":false}})");
    child.close_input();
    std::string err;
    EXPECT_EQ(child.finish(err), 0) << err;
    EXPECT_TRUE(fs::is_directory(tmp / ".local/share/com.torva.explorer/profiles/user-1"));
  }
}

TEST(Startup, TheBinaryExitsWith4WhenTheLayoutCannotMove) {
  TempDir tmp;
  fs::path root = tmp / "com.torva.explorer";
  write_file(root / "profiles", "");
  Child child(Child::exec({KW_KESTRELWIN_BIN, "--headless"}, {"XDG_DATA_HOME=" + tmp.path().string()}));
  std::string err;
  EXPECT_EQ(child.finish(err), 4);
  std::string text = "Kestrelwin 启动失败:数据目录迁移错误\n\n详情:Not a directory\n\n请联系管理员。";
  EXPECT_NE(err.find(text), std::string::npos) << err;
  expect_one_entry(root, text);
}

TEST(CrashLog, AppendsStampedEntriesAndCreatesTheFolder) {
  TempDir tmp;
  fs::path root = tmp / "a" / "b";
  auto first = append_crash_log(root, "one\ntwo");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, root / "crash.log");
  ASSERT_TRUE(append_crash_log(root, "three").ok());
  std::string log = read_file(root / "crash.log");
  auto second = log.find("=== ", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(log.substr(0, second).ends_with(" ===\none\ntwo\n\n")) << log;
  EXPECT_TRUE(log.substr(second).ends_with(" ===\nthree\n\n")) << log;
  EXPECT_NE(log.find("+00:00 ===\n"), std::string::npos);
  write_file(tmp / "file", "");
  EXPECT_FALSE(append_crash_log(tmp / "file" / "x", "m").ok());
}

TEST(FatalDialog, GoesToStandardErrorAndThePresenter) {
  std::string caption, shown;
  platform::set_fatal_dialog_presenter([&](const std::string& c, const std::string& t) {
    caption = c;
    shown = t;
  });
  ::testing::internal::CaptureStderr();
  platform::show_fatal_startup_dialog(std::string_view("before\0after", 12));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "before\n");
  platform::set_fatal_dialog_presenter(nullptr);
  EXPECT_EQ(caption, "Kestrelwin 启动失败");
  EXPECT_EQ(shown, "before");
}

// A headless session on a temporary data folder: switch, health, unload.
TEST(HeadlessSession, SwitchHealthUnload) {
  TempDir tmp;
  Child child(Child::exec({KW_KESTRELWIN_BIN, "--headless"},
                          {"XDG_DATA_HOME=" + tmp.path().string(), "HOME=" + tmp.path().string()}));
  std::string root = (tmp / "com.torva.explorer").string();
  auto ask = [&](const std::string& line) {
    child.write_line(line);
    std::string answer = child.read_line();
    while (answer.starts_with(R"({"event")")) answer = child.read_line();
    return answer;
  };
  EXPECT_EQ(ask(R"({"id":1,"cmd":"switch_data_profile","args":{"req":{"profileKey":"user-42"}}})"),
            R"({"id":1,"ok":{"ok":true,"pendingLegacyAvailable":false}})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"get_active_profile","args":{}})"), R"({"id":2,"ok":{"profileKey":"user-42"}})");
  EXPECT_EQ(ask(R"({"id":3,"cmd":"db_health","args":{}})"),
            R"({"id":3,"ok":{"schemaVersion":9,"workspaces":1,"resources":1,"resourceMetadata":0,"pathHistory":0,)"
            R"("aiJobs":0,"crossSpaceRefs":0,"ftsRows":1,"metaOperations":0,"dbPath":")" +
                root + R"(/profiles/user-42/index.sqlite"}})");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"unload_data_profile","args":{}})"), R"({"id":4,"ok":null})");
  EXPECT_EQ(ask(R"({"id":5,"cmd":"db_health","args":{}})"),
            R"({"id":5,"ok":{"schemaVersion":9,"workspaces":0,"resources":0,"resourceMetadata":0,"pathHistory":0,)"
            R"("aiJobs":0,"crossSpaceRefs":0,"ftsRows":0,"metaOperations":0,"dbPath":")" +
                root + R"(/index.sqlite"}})");
  EXPECT_EQ(ask(R"({"id":6,"cmd":"switch_data_profile","args":{"req":{"profileKey":"user-"}}})"),
            R"({"id":6,"err":"无效的 profileKey: user-（须为 user-{userId}）"})");
  std::string err;
  EXPECT_EQ(child.finish(err), 0);
  EXPECT_TRUE(fs::exists(tmp / "com.torva.explorer" / "profiles" / "user-42" / "index.sqlite"));
}

}  // namespace
}  // namespace kw::startup
