/*
 * Checks how the program prepares its data folder, how it fails when it cannot, and how it answers
 * once running. In-process tests fix the data root through a handle, call prepare_app, and then
 * look at the states the handle holds and at the files on disk. Tests of the binary run it as a
 * child process, exchange JSON lines over pipes and read its exit code after closing its input.
 * Both routes expect the same failure texts and codes: 1 for the data folder, 2 for the database,
 * 4 for the layout move. The umask and the dialog presenter belong to the whole process, so tests
 * that set them undo it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "index/app_state.h"
#include "index/profile_state.h"
#include "platform/data_dir.h"
#include "platform/fatal_dialog.h"
#include "platform/file_system.h"
#include "shell/crash_log.h"
#include "shell/startup.h"
#include "subprocess.h"
#include "support/drive_mount.h"
#include "support/temp_dir.h"

namespace kw::startup {
namespace {

namespace fs = std::filesystem;
using kw::testing::Child;
using kw::testing::DriveMount;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

// Shared by the in-process test and the binary's, which have to fail with the same detail.
constexpr const char* kDataDirText =
    "Kestrelwin 启动失败:无法定位用户数据目录\n\n详情:unknown path\n\n请联系管理员或重新安装。";

// The hook captures the root by value, so it still answers after this call has returned. Passing
// err() instead of a path plays a lookup that failed.
shell::AppHandle app_on(Result<fs::path, std::string> root) {
  return shell::AppHandle(shell::HostHooks{.emit = nullptr, .exit = nullptr, .data_root = [root] { return root; }});
}

// The crash log holds exactly one entry with this message.
void expect_one_entry(const fs::path& root, const std::string& message) {
  std::string log = read_file(root / "crash.log");
  ASSERT_TRUE(log.starts_with("=== ")) << log;
  auto header_end = log.find(" ===\n");
  ASSERT_NE(header_end, std::string::npos);
  // The closing mark " ===\n" is 5 characters long, so the message starts at header_end + 5.
  // Comparing the whole remainder, not a part of it, is what rules out a second entry.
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
  // The inner ** goes through the lock to the connection, the outer one through the result and its
  // optional to the number.
  EXPECT_EQ(**(**lock)->query_int("SELECT version FROM schema_meta"), 9);
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "backend-data"));
  EXPECT_EQ(read_file(tmp / "root" / "profiles" / ".migrated-v101"), "1");
}

// lstat reports on a link itself, not on its target. A path that cannot be read gives 07777, which
// differs from the 0700 and 0755 the tests expect, so a missing folder fails them.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Every entry below `folder`, to see that nothing was written.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // The constructor reports failure through ec, so a missing or unreadable folder gives an empty
  // list instead of throwing. An empty result therefore means "nothing written" just for a folder
  // known to exist.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    found.push_back(it->path().lexically_relative(folder).string());
  }
  // Directory iteration has no fixed order.
  std::sort(found.begin(), found.end());
  return found;
}

// The data root holds the person's files, accounts and keys: it is the
// user's alone, whoever created it first. The folder above is the person's
// own choice and stays as it is.
TEST(Startup, TheDataRootIsTheUsersAlone) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}},
      {"created readable by others by an earlier version",
       [](const fs::path& root) {
         fs::create_directories(root);
         // Set explicitly because the mode given at creation depends on the umask of the test run.
         fs::permissions(root, static_cast<fs::perms>(0755));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::create_directories(tmp / "share");
    fs::permissions(tmp / "share", static_cast<fs::perms>(0755));
    fs::path root = tmp / "share" / "root";
    row.arrange(root);
    auto app = app_on(root);
    ASSERT_TRUE(prepare_app(app).ok());
    // An existing 0755 root has to be tightened, while the 0755 parent keeps its mode in both
    // rows.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(tmp / "share"), 0755u);
    EXPECT_TRUE(fs::is_directory(root / "backend-data"));
  }
}

// A data folder another account could have put in place or can change is
// refused with a message naming it and what is wrong, and nothing is
// written to it (not even a crash-log entry).
TEST(Startup, ADataRootAnotherAccountCouldSwapOrChangeIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& planted)> arrange;
    // The text expected right after the quoted path.
    std::string fault;
  };
  const Row rows[] = {
      {"a link to a folder", [](const fs::path& root, const fs::path& planted) {
         // The target is a folder open to everyone, so following the link would put the data
         // there.
         fs::create_directory_symlink(planted, root);
       }, "is a symbolic link"},
      {"writable by its group", [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         fs::permissions(root, static_cast<fs::perms>(0770));
       }, "can be changed by other accounts (mode 0770)"},
      {"writable by everyone", [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         fs::permissions(root, static_cast<fs::perms>(0777));
       }, "can be changed by other accounts (mode 0777)"},
      {"a file", [](const fs::path& root, const fs::path&) { write_file(root, ""); }, "is not a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::path planted = tmp / "planted";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::all);
    fs::path root = tmp / "root";
    row.arrange(root, planted);
    // Taken before the start, to show that a refusal does not repair the folder. For the link row
    // it is the mode of the link itself.
    unsigned mode_before = mode_of(root);
    auto app = app_on(root);
    auto r = prepare_app(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 1);
    // Compared as a prefix, since the message may go on after the fault with advice.
    EXPECT_TRUE(r.error().message.starts_with("Kestrelwin 启动失败:无法定位用户数据目录\n\n详情:'" + root.string() + "' " +
                                              row.fault))
        << r.error().message;
    EXPECT_EQ(app.try_state<ProfileState>(), nullptr);
    EXPECT_EQ(mode_of(root), mode_before);
    EXPECT_EQ(entries_below(planted), std::vector<std::string>{});
    std::error_code ec;
    // is_directory follows links, hence the link test first. The two writable folders get as far
    // as the check inside; the link's target is covered by the check on planted.
    if (!fs::is_symlink(root, ec) && fs::is_directory(root, ec)) {
      EXPECT_EQ(entries_below(root), std::vector<std::string>{});
    }
  }
}

// Another account's folder cannot be made without being root; as root the
// test gives the folder away, else the check is shown through its inputs.
TEST(Startup, ADataRootOfAnotherAccountIsRefused) {
  // The arguments are the path, the mode with its file type bits, the owner's id and the id of
  // this account.
  EXPECT_EQ(platform::private_folder_fault("/d", S_IFDIR | 0700, 1001, 1000),
            "'/d' belongs to another account (user id 1001, this one is 1000)");
  EXPECT_EQ(platform::private_folder_fault("/d", S_IFDIR | 0700, 1000, 1000), std::nullopt);
  // Being readable by others is no fault here: prepare_app narrows such a folder to 0700 instead
  // of refusing it.
  EXPECT_EQ(platform::private_folder_fault("/d", S_IFDIR | 0755, 1000, 1000), std::nullopt);
  // The sticky bit limits who may delete entries but still lets others add them, so 1777 counts as
  // changeable.
  EXPECT_EQ(platform::private_folder_fault("/d", S_IFDIR | 01777, 1000, 1000),
            "'/d' can be changed by other accounts (mode 1777); make it private with chmod 700");
  // A mode of 0777 would match the writable fault too, so this row also fixes which fault is named
  // first.
  EXPECT_EQ(platform::private_folder_fault("/d", S_IFLNK | 0777, 1000, 1000),
            "'/d' is a symbolic link; the data must be in a folder of its own");
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::create_directory(root);
  // With mode 0700 the owner is the one thing wrong with this folder.
  fs::permissions(root, fs::perms::owner_all);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto app = app_on(root);
  auto r = prepare_app(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code, 1);
  EXPECT_NE(r.error().message.find("'" + root.string() + "' belongs to another account (user id 65534"),
            std::string::npos)
      << r.error().message;
  EXPECT_EQ(entries_below(root), std::vector<std::string>{});
}

// A data folder on a drive that cannot hold the program's names or modes
// (FAT; exFAT through a driver that keeps no modes and refuses ':') is
// refused at the first start, saying which file system and what to do,
// before anything is written to the drive.
TEST(Startup, ADataRootOnADriveThatCannotHoldTheDataIsRefusedBeforeAnythingIsWritten) {
  struct Row {
    const char* name;
    DriveMount::Kind kind;
    const char* file_system;
  } rows[] = {
      {"exFAT", DriveMount::Kind::Exfat, "is on a fuseblk file system"},
      {"FAT", DriveMount::Kind::Fat, "is on a fuse.fusefat file system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::create_directory(tmp / "drive");
    // Declared after tmp, so it is destroyed first, while the folder holding its image and mount
    // point still exists.
    DriveMount drive(row.kind, tmp / "drive.img", tmp / "drive");
    // GTEST_SKIP would end the whole test, so a drive that cannot be mounted is passed over and
    // the next row still runs.
    if (!drive.mounted()) {
      std::cout << "[  SKIPPED ] " << row.name << ": " << drive.why() << "\n";
      continue;
    }
    // In the second path "share" does not exist either, so the file system has to be judged from a
    // folder further up, without creating "share" first.
    for (const char* below : {"root", "share/root"}) {
      fs::path root = tmp / "drive" / below;
      auto app = app_on(root);
      auto r = prepare_app(app);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().exit_code, 1);
      EXPECT_NE(r.error().message.find("'" + root.string() + "' " + row.file_system), std::string::npos)
          << r.error().message;
      EXPECT_NE(r.error().message.find("choose a folder on a Linux file system"), std::string::npos);
      EXPECT_EQ(entries_below(tmp / "drive"), std::vector<std::string>{});
    }
  }
}

// The mount table names a mount's type after the " - " that ends its
// optional fields, however many of those there are.
TEST(FileSystems, TheMountTableNamesEachMountsType) {
  // The first number on a line is the mount's id and the second its parent's. The lines carry
  // none, one or two optional fields before the " - ".
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "66 46 7:0 / /media/usb rw,nosuid,nodev - fuseblk /dev/loop0 rw,user_id=0\n"
      "67 46 0:40 / /media/fat rw,nosuid shared:7 master:2 - fuse.fusefat fusefat rw\n"
      "68 46 8:17 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022\n";
  struct Row {
    uint64_t id;
    std::string type;
    bool fat, foreign;
  } rows[] = {
      {22, "ext4", false, false},        {66, "fuseblk", false, false}, {67, "fuse.fusefat", true, true},
      {68, "vfat", true, true},          {6, "", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(platform::mount_type_in(table, row.id), row.type);
    EXPECT_EQ(platform::is_fat_type(row.type), row.fat);
    EXPECT_EQ(platform::is_foreign_type(row.type), row.foreign);
  }
  EXPECT_TRUE(platform::is_foreign_type("exfat"));
}

// Under an umask that takes nothing away, the folders the program makes on
// the way to its data folder are still the user's alone.
TEST(Startup, EveryFolderMadeOnTheWayIsPrivateWhateverTheUmask) {
  TempDir tmp;
  // The child inherits the umask at the fork, so the parent can restore its own as soon as Child
  // is constructed.
  mode_t before = ::umask(0);
  // The empty XDG_DATA_HOME sends the program to HOME, where none of the three folders exists yet.
  Child child(Child::exec({KW_KESTRELWIN_BIN, "--headless"}, {"XDG_DATA_HOME=", "HOME=" + tmp.path().string()}));
  ::umask(before);
  child.close_input();
  std::string err;
  EXPECT_EQ(child.finish(err), 0) << err;
  for (const char* folder : {".local", ".local/share", ".local/share/com.torva.explorer"}) {
    EXPECT_EQ(mode_of(tmp / folder), 0700u) << folder;
  }
}

TEST(Startup, BackendDataThatIsAFileDoesNotStopTheStart) {
  TempDir tmp;
  // A file in this place keeps the folder from being made, which is tolerated, unlike a file named
  // "profiles", which stops the start with code 4.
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
    // The log has to hold the very text that the failure carries.
    expect_one_entry(tmp / "root", r.error().message);
    EXPECT_EQ(app.try_state<ProfileState>(), nullptr);
  }
  {
    TempDir tmp;
    auto app = app_on(tmp / "root");
    // The second argument stands in for opening the database, so this failure comes after the
    // layout move has succeeded.
    auto r = prepare_app(app, [] { return db::DbResult<db::ConnectionPtr>(err(db::DbError::io("disk full"))); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 2);
    EXPECT_EQ(r.error().message, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:io error: disk full\n\n请联系管理员或重装。");
    expect_one_entry(tmp / "root", r.error().message);
    // The profile state is set before the database is opened and so is present here, while the
    // application state needs the connection and is not.
    EXPECT_NE(app.try_state<ProfileState>(), nullptr);
    EXPECT_EQ(app.try_state<AppState>(), nullptr);
  }
}

TEST(Startup, EndStartupShowsTheTextAndExitsWithTheCode) {
  // Child ends with code 0 if its function returns, so the 2 below shows that end_startup itself
  // ended the process.
  Child child([] { end_startup(StartupFailure{2, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:x\n\n请联系管理员或重装。"}); });
  std::string err;
  EXPECT_EQ(child.finish(err), 2);
  EXPECT_EQ(err, "Kestrelwin 启动失败:数据库初始化错误\n\n详情:x\n\n请联系管理员或重装。\n");
}

TEST(Startup, TheBinaryExitsWith1WithoutADataFolder) {
  // Neither XDG_DATA_HOME nor HOME is passed in, which leaves the program nothing to build a data
  // folder from.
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
    // Events share standard output with answers, so lines that begin with an event are passed
    // over. At the end of the output read_line gives an empty string, which ends the loop and
    // fails the comparison instead of hanging.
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
  // finish waits for the process to exit, so the crash log read below is complete.
  EXPECT_EQ(child.finish(err), 4);
  std::string text = "Kestrelwin 启动失败:数据目录迁移错误\n\n详情:Not a directory\n\n请联系管理员。";
  EXPECT_NE(err.find(text), std::string::npos) << err;
  expect_one_entry(root, text);
}

TEST(CrashLog, AppendsStampedEntriesAndCreatesTheFolder) {
  TempDir tmp;
  // Neither "a" nor "b" exists, so the first append has to make both.
  fs::path root = tmp / "a" / "b";
  auto first = append_crash_log(root, "one\ntwo");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, root / "crash.log");
  ASSERT_TRUE(append_crash_log(root, "three").ok());
  std::string log = read_file(root / "crash.log");
  // Starting at 1 passes over the first header's opening mark. Its closing mark is followed by a
  // line feed, not a space, so the match is the second entry.
  auto second = log.find("=== ", 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(log.substr(0, second).ends_with(" ===\none\ntwo\n\n")) << log;
  EXPECT_TRUE(log.substr(second).ends_with(" ===\nthree\n\n")) << log;
  EXPECT_NE(log.find("+00:00 ===\n"), std::string::npos);
  // No folder can be made below a plain file, and the append has to return that as an error.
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
  // The length is given because a plain literal would end at the zero byte: 6 characters, the zero
  // and 5 more make 12. Both outputs stop before the zero, and standard error adds a line feed.
  platform::show_fatal_startup_dialog(std::string_view("before\0after", 12));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "before\n");
  // The presenter refers to the local strings above, so it must be removed before they go out of
  // scope.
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
  // Sends one request and waits for its answer, so requests never overlap. Answers are compared as
  // whole strings, which makes the order of their fields part of the check.
  auto ask = [&](const std::string& line) {
    child.write_line(line);
    std::string answer = child.read_line();
    while (answer.starts_with(R"({"event")")) answer = child.read_line();
    return answer;
  };
  EXPECT_EQ(ask(R"({"id":1,"cmd":"switch_data_profile","args":{"req":{"profileKey":"user-42"}}})"),
            R"({"id":1,"ok":{"ok":true,"pendingLegacyAvailable":false}})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"get_active_profile","args":{}})"), R"({"id":2,"ok":{"profileKey":"user-42"}})");
  // A new profile already holds one workspace, one resource and one search row.
  EXPECT_EQ(ask(R"({"id":3,"cmd":"db_health","args":{}})"),
            R"({"id":3,"ok":{"schemaVersion":9,"workspaces":1,"resources":1,"resourceMetadata":0,"pathHistory":0,)"
            R"("aiJobs":0,"crossSpaceRefs":0,"ftsRows":1,"metaOperations":0,"dbPath":")" +
                root + R"(/profiles/user-42/index.sqlite"}})");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"unload_data_profile","args":{}})"), R"({"id":4,"ok":null})");
  // With the profile unloaded, health describes the database at the root: the same schema version,
  // but no rows.
  EXPECT_EQ(ask(R"({"id":5,"cmd":"db_health","args":{}})"),
            R"({"id":5,"ok":{"schemaVersion":9,"workspaces":0,"resources":0,"resourceMetadata":0,"pathHistory":0,)"
            R"("aiJobs":0,"crossSpaceRefs":0,"ftsRows":0,"metaOperations":0,"dbPath":")" +
                root + R"(/index.sqlite"}})");
  // A key without an id after "user-" is answered with an error, and the session goes on to exit
  // with 0.
  EXPECT_EQ(ask(R"({"id":6,"cmd":"switch_data_profile","args":{"req":{"profileKey":"user-"}}})"),
            R"({"id":6,"err":"无效的 profileKey: user-（须为 user-{userId}）"})");
  std::string err;
  EXPECT_EQ(child.finish(err), 0);
  EXPECT_TRUE(fs::exists(tmp / "com.torva.explorer" / "profiles" / "user-42" / "index.sqlite"));
}

}  // namespace
}  // namespace kw::startup
