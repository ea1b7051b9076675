/*
 * Runs the commands that deal with the desktop (web addresses, folders, clipboard files, ollama,
 * stored resources) and compares their answers and refusal texts exactly. The parsers are fed
 * plain text and the clipboard a replaceable reader, while the ollama tests steer the search
 * through paths and environment variables. For commands that open something, a recording script is
 * registered as default application, and the tests read back what it was given. Working directory
 * and environment belong to the whole process, so the tests that change them affect whatever runs
 * after them until they are put back.
 */
#include "commands/system.h"

#include <gtest/gtest.h>

#include "../shell/host_test_support.h"
#include "index/app_state.h"
#include "index/profile_state.h"
#include "platform/clipboard.h"

namespace kw::commands {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

TEST(ExternalUrl, OnlyHttpAndHttpsAfterTrimmingAreAccepted) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;  // the trimmed address, or the refusal
  };
  // The refusal ends with the address after trimming, so blanks around a refused address do not
  // show up in it, and blank input leaves the prefix alone.
  const std::string refused = "仅允许 http(s) 协议,收到: ";
  for (const auto& row : std::vector<Row>{
           {"https", "https://example.com/a?b=1", "https://example.com/a?b=1"},
           {"http", "http://127.0.0.1:3001/", "http://127.0.0.1:3001/"},
           {"blanks around", "  \thttps://example.com \n", "https://example.com"},
           {"unicode blanks around", "\u3000\u00A0https://example.com\u2003", "https://example.com"},
           {"capital scheme", "HTTPS://example.com", refused + "HTTPS://example.com"},
           {"file transfer", " ftp://example.com ", refused + "ftp://example.com"},
           {"mail", " mailto:a@example.com", "mailto:a@example.com"},
           {"single slash", "https:/example.com", refused + "https:/example.com"},
           {"local file", "file:///etc/passwd", refused + "file:///etc/passwd"},
           {"script", "javascript:alert(1)", refused + "javascript:alert(1)"},
           {"empty", "", refused},
           {"only blanks", " \u3000 ", refused},
       }) {
    auto got = checked_external_url(row.input);
    // Folds both outcomes into one string, so a row needs no separate flag for acceptance.
    EXPECT_EQ(got ? *got : got.error(), row.expected) << row.name;
  }
}

TEST(ExternalUrl, ARefusedAddressStartsNothing) {
  auto got = open_external_url("ftp://example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "仅允许 http(s) 协议,收到: ftp://example.com");
}

TEST(OpenPathInExplorer, AMissingPathIsRefusedUnchanged) {
  // The path is used exactly as given: " /tmp" is refused although /tmp exists, because the
  // leading blank is not trimmed.
  for (std::string path : {"/no/such/path", "", " /tmp", "relative/missing"}) {
    auto got = open_path_in_explorer(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), "path does not exist: " + path);
  }
}

TEST(PlatformId, NamesThePlatformItRunsOn) { EXPECT_EQ(get_platform_id(), "desktop-linux-x64"); }

TEST(UriLists, FileEntriesBecomeAbsolutePaths) {
  using platform::files_from_gnome_copied_files;
  using platform::files_from_uri_list;
  auto paths = [](std::string_view text) { return files_from_uri_list(text).paths; };
  // CRLF and bare LF both end an entry, %20 is decoded to a blank, and the comment and the https
  // entry yield no path.
  EXPECT_EQ(paths("file:///a/b%20c.txt\r\n# comment\r\nhttps://x/y\r\nfile:///d\n"),
            (std::vector<std::string>{"/a/b c.txt", "/d"}));
  // The three escaped bytes E6 96 87 form one UTF-8 character, so decoding has to work on bytes
  // before the result is read as text.
  EXPECT_EQ(paths("file:///%E6%96%87.md"), (std::vector<std::string>{"/文.md"}));
  EXPECT_TRUE(paths("").empty());
  // The second line has a host but no path after it, so there is no file to name.
  EXPECT_TRUE(paths("not a uri\nfile://host-only\n").empty());
  // localhost names this machine in any letter case, so its entries count as local.
  EXPECT_EQ(paths("file://localhost/a\nfile://LocalHost/b"), (std::vector<std::string>{"/a", "/b"}));
  // This format puts a verb, copy or cut, on the first line and the file addresses after it; the
  // verb does not change the paths returned.
  EXPECT_EQ(files_from_gnome_copied_files("copy\nfile:///a\nfile:///b")->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(files_from_gnome_copied_files("cut\r\nfile:///a\r\n")->paths, (std::vector<std::string>{"/a"}));
  // A verb with no entries is still a valid list, only an empty one. That differs from the two
  // cases below, where the missing verb means no list at all.
  EXPECT_TRUE(files_from_gnome_copied_files("copy")->paths.empty());
  // An owner that answers every target with its uri-list: not the copied-files format.
  EXPECT_FALSE(files_from_gnome_copied_files("file:///a\n"));
  EXPECT_FALSE(files_from_gnome_copied_files(""));
}

// A file on another machine is never taken for the local file of the same path.
TEST(UriLists, FilesOnAnotherHostAreLeftOutAndNamed) {
  auto list = platform::files_from_uri_list(
      "file://fileserver/home/me/passwords.txt\nfile:///home/me/notes.md\nfile://other.example/%E6%96%87.md\n");
  EXPECT_EQ(list.paths, (std::vector<std::string>{"/home/me/notes.md"}));
  ASSERT_EQ(list.left_out.size(), 2u);
  EXPECT_EQ(list.left_out[0].entry, "file://fileserver/home/me/passwords.txt");
  EXPECT_EQ(list.left_out[0].reason, platform::kNotLocal);
  // The entry is named in decoded form, so a person reads 文.md and not %E6%96%87.md.
  EXPECT_EQ(list.left_out[1].entry, "file://other.example/文.md");
  // The host rule holds for the copied-files format too: the list is present but has no paths, and
  // the entry is reported.
  auto copied = platform::files_from_gnome_copied_files("copy\nfile://fileserver/x\n");
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->paths.empty());
  EXPECT_EQ(copied->left_out.size(), 1u);
}

TEST(UriLists, ListsAreBoundedAndSayWhatTheyLeftOut) {
  // A single entry of 50 MB is named by its start and its size, and nothing of it is decoded.
  std::string huge = "file:///" + std::string(50u << 20, 'a');
  // The short entry after the huge one must still be read: an overlong entry is skipped on its own
  // and does not end the list.
  auto one = platform::files_from_uri_list(huge + "\nfile:///after\n");
  EXPECT_EQ(one.paths, (std::vector<std::string>{"/after"}));
  ASSERT_EQ(one.left_out.size(), 1u);
  EXPECT_EQ(one.left_out[0].reason, platform::kTooLong);
  EXPECT_LT(one.left_out[0].entry.size(), 300u);
  EXPECT_NE(one.left_out[0].entry.find(std::to_string(huge.size()) + " bytes"), std::string::npos);

  struct Case {
    const char* name;
    platform::FileListBounds bounds;
    std::vector<std::string> paths;
    // Entries turned away one by one are kept by name in left_out, while those past the list's own
    // limits are only counted in over_limit.
    size_t left_out;
    uint64_t over_limit;
  } cases[] = {
      {"within every bound", {64, 10, 1000}, {"/a", "/b", "/c/cc", "/d"}, 0, 0},
      {"more entries than the list may hold", {64, 2, 1000}, {"/a", "/b"}, 0, 2},
      {"more bytes than the list may hold", {64, 10, 20}, {"/a", "/b"}, 0, 2},
      {"an entry longer than an entry may be", {9, 10, 1000}, {"/a", "/b", "/d"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = platform::files_from_uri_list("file:///a\nfile:///b\n# not an entry\nfile:///c/cc\nfile:///d\n", c.bounds);
    EXPECT_EQ(list.paths, c.paths);
    EXPECT_EQ(list.left_out.size(), c.left_out);
    EXPECT_EQ(list.over_limit, c.over_limit);
  }
}

class Clipboard : public ::testing::Test {
 protected:
  shell::AppHandle app{shell::HostHooks{}};
};

TEST_F(Clipboard, WithoutADisplayTheListIsEmpty) {
  // The test registers no clipboard with the app, and the command must answer with an empty list,
  // not an error.
  auto got = read_clipboard_file_paths(app);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(Clipboard, FailuresThatMeanNoFileListGiveAnEmptyList) {
  // The reader below captures this string by reference, so changing it between calls changes what
  // the one registered clipboard answers. It must outlive those calls.
  std::string failure;
  app.manage(std::make_unique<platform::Clipboard>(platform::Clipboard{
      .read_files = [&]() -> Result<platform::FileList, std::string> {
        if (failure.empty()) return platform::FileList{.paths = {"/a", "/b"}};
        return err(failure);
      }}));
  struct Row {
    std::string failure;
    std::string expected;  // "" = empty list
  };
  // Matching looks at the text of the failure and minds letter case: "bad FORMAT" means there is
  // no file list, while "format mismatch" is a real error. Real errors are passed on behind a
  // fixed prefix.
  for (const auto& row : std::vector<Row>{
           {"os error 1168: Element not found", ""},
           {"ERROR_CLIPBOARD_NOT_OPEN", ""},
           {"bad FORMAT", ""},
           {"clipboard not available", ""},
           {"找不到元素", ""},
           {"ERROR_NOT_FOUND", ""},
           {"os error 5: Access is denied", "read clipboard CF_HDROP failed: os error 5: Access is denied"},
           {"format mismatch", "read clipboard CF_HDROP failed: format mismatch"},
       }) {
    failure = row.failure;
    auto got = read_clipboard_file_paths(app);
    if (row.expected.empty()) {
      ASSERT_TRUE(got) << row.failure;
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << row.failure;
      EXPECT_EQ(got.error(), row.expected);
    }
  }
  // With no failure set the reader returns its two files, which shows that the empty lists above
  // came from the failures and not from the reader.
  failure.clear();
  auto got = read_clipboard_file_paths(app);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"/a", "/b"}));
}

TEST(Ollama, EmptyAndRelativePathPartsAreSkipped) {
  test::ScratchDir dir;
  write_text(dir / "local" / "Programs" / "Ollama" / "ollama", "", true);
  write_text(dir / "bin2" / "ollama", "", true);
  // This file and the one in rel are bait: an empty or relative PATH part resolved against the
  // working directory would find them.
  write_text(dir / "cwd" / "ollama", "", true);
  write_text(dir / "cwd" / "rel" / "ollama", "", true);
  // Kept so that the working directory can be put back at the end; later tests in the same process
  // would otherwise run inside the scratch folder.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "cwd");
  struct Row {
    const char* name;
    const char* local;
    std::string path;
    std::optional<fs::path> expected;
  };
  std::string local = (dir / "local").string();
  std::string bin2 = (dir / "bin2").string();
  std::string empty_dir = (dir / "none").string();
  // The local app data folder is searched before PATH, under Programs/Ollama. In "::" + empty_dir
  // + ":" + bin2 the first two parts are empty and the third lacks the program, so the search must
  // reach bin2. In "rel:.:" + bin2 both leading parts would hit the bait if they were used.
  for (const auto& row : std::vector<Row>{
           {"local app data first", local.c_str(), bin2, dir / "local/Programs/Ollama/ollama"},
           {"PATH when local app data lacks it", empty_dir.c_str(), bin2, dir / "bin2/ollama"},
           {"empty part skipped", nullptr, "::" + empty_dir + ":" + bin2, dir / "bin2/ollama"},
           {"relative parts skipped", nullptr, "rel:.:" + bin2, dir / "bin2/ollama"},
           {"only empty and relative parts", nullptr, ":rel:.", std::nullopt},
           {"nothing set", nullptr, "", std::nullopt},
       }) {
    EXPECT_EQ(find_ollama(row.local, row.path.c_str()), row.expected) << row.name;
  }
  // Both variables can be unset, which arrives here as null and must be handled like an empty
  // PATH.
  EXPECT_EQ(find_ollama(nullptr, nullptr), std::nullopt);
  fs::current_path(old_cwd);
}

TEST(Ollama, NotFoundAnswersTheDownloadPage) {
  // Both places that are searched are pointed away from real folders, so an ollama installed on
  // the machine cannot change the result.
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  test::ScopedEnv path("PATH", "/nonexistent-kw-dir");
  auto got = start_ollama_service();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "未找到 ollama 可执行文件,请先从 https://ollama.com/download 下载安装");
}

TEST(Ollama, StartsServeDetachedAndAnswersThePath) {
  test::ScratchDir dir;
  fs::path out = dir / "started.txt";
  write_text(dir / "bin" / "ollama",
             "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() + ".tmp; /usr/bin/cut -d' ' -f6 /proc/$$/stat >> " +
                 out.string() + ".tmp; /bin/mv " + out.string() + ".tmp " + out.string() + "\n",
             true);
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  test::ScopedEnv path("PATH", (dir / "bin").c_str());
  auto got = start_ollama_service();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "已启动 " + (dir / "bin" / "ollama").string());
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(out); }));
  std::string recorded = read_text(out);
  EXPECT_TRUE(recorded.starts_with("serve|")) << recorded;
  // getsid(0) is the session of the test itself; a different number in the record proves that the
  // service was started in a session of its own and is detached.
  EXPECT_NE(recorded, "serve|" + std::to_string(getsid(0)) + "\n") << "started in the program's own session";
}

TEST(Ollama, AFailedStartAnswersTheCause) {
  test::ScratchDir dir;
  // The file exists without the execute bit, so the search finds it and the start fails. Even root
  // gets this error when no execute bit is set, so the test does not depend on the user.
  write_text(dir / "bin" / "ollama", "not executable", false);
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  test::ScopedEnv path("PATH", (dir / "bin").c_str());
  auto got = start_ollama_service();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "启动 ollama serve 失败: Permission denied (os error 13)");
}

// The stored-file commands against a resources table and a profile folder,
// with a desktop whose default application only records what it is given.
class StoredFiles : public ::testing::Test {
 protected:
  // Prepares one desktop for the whole suite. The XDG variables make the recorder the default
  // application, and the bus address leads nowhere, so no file manager can be reached over the
  // session bus and reveal has to fall back to opening a folder.
  static void SetUpTestSuite() {
    // Must come first, because opened_path() dereferences this pointer.
    desktop_ = new test::ScratchDir();
    fs::path recorder = *desktop_ / "record.sh";
    // Appends each argument as a line of its own, so several openings add up in one file until a
    // test removes it.
    write_text(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + opened_path().string() +
                             "; done\n",
               true);
    // Shell scripts and desktop entries are among the types, so handing over such a file itself
    // would show up in the record as its path instead of its folder's.
    write_text(*desktop_ / "data" / "applications" / "kw-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;text/plain;"
                   "application/x-shellscript;application/x-desktop;\n");
    write_text(*desktop_ / "config" / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=kw-recorder.desktop\nx-scheme-handler/https=kw-recorder.desktop\n"
               "inode/directory=kw-recorder.desktop\ntext/plain=kw-recorder.desktop\n"
               "application/x-shellscript=kw-recorder.desktop\napplication/x-desktop=kw-recorder.desktop\n");
    ::setenv("XDG_DATA_HOME", (*desktop_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*desktop_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::setenv("XDG_CONFIG_DIRS", (*desktop_ / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kw-test-bus", 1);
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  static fs::path opened_path() { return *desktop_ / "opened.txt"; }

  void SetUp() override {
    std::error_code ec;
    // The record is shared by the suite, so one left by an earlier test would be taken for this
    // test's own.
    fs::remove(opened_path(), ec);
    auto db = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("CREATE TABLE resources (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
                                     "kind TEXT NOT NULL, name TEXT NOT NULL)"));
    // The app takes ownership below; state_ stays a borrowed pointer, valid as long as the app
    // keeps the state.
    auto* state = new AppState();
    {
      // The inner block releases the lock before the state is handed over; add() and the commands
      // take the same lock later.
      auto held = state->db.lock();
      **held = std::move(*db);
    }
    app.manage(std::unique_ptr<AppState>(state));
    // Starts without a folder, which is the signed-out state; a test has to call sign_in() before
    // stored files can be reached.
    app.manage(std::make_unique<ProfileState>());
    state_ = state;
  }

  void sign_in() {
    auto dir = app.try_state<ProfileState>()->dir.lock();
    **dir = profile.path();
  }

  // Every row goes into workspace ws1, which is also the workspace that blob() builds its paths
  // for.
  void add(const std::string& id, const std::string& kind, const std::string& name) {
    auto db = state_->db.lock();
    ASSERT_TRUE((**db)->execute("INSERT INTO resources (id, workspace_id, kind, name) VALUES (?1, 'ws1', ?2, ?3)",
                                {sqlite::param(id), sqlite::param(kind), sqlite::param(name)}));
  }

  // Only builds the path where the command expects the stored file; nothing is created, so a test
  // can leave the file missing on purpose.
  fs::path blob(const std::string& id, const std::string& name) {
    return profile.path() / "workspaces" / "ws1" / ".torva" / "blobs" / id / name;
  }

  // Waits for the recorder, which runs as a separate process, and returns what it was given, one
  // string per line. Remove the record before a second opening in the same test, or the old lines
  // satisfy the wait at once.
  std::vector<std::string> opened() {
    test::wait_for([&] { return fs::exists(opened_path()); });
    // The file exists as soon as the first line is being written; the pause lets that line finish
    // and lets any unwanted second opening show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> lines;
    std::string text = read_text(opened_path());
    // Takes only lines closed by a newline. For "a\nbc\n" the newlines are at 1 and 4, giving "a"
    // and "bc", and the search from 5 ends the loop.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  static inline test::ScratchDir* desktop_ = nullptr;
  test::ScratchDir profile;
  shell::AppHandle app{shell::HostHooks{}};
  AppState* state_ = nullptr;
};

TEST_F(StoredFiles, RefusalsComeBeforeAnythingIsOpened) {
  add("folder1", "folder", "Docs");
  add("link1", "link", "x");
  // Only the table row is added and no file is written, which is what the two rows about a missing
  // stored file rely on.
  add("file1", "file", "gone.txt");
  struct Row {
    const char* name;
    bool signed_in;
    bool reveal;
    std::string id;
    std::string expected;
  };
  // The signed-out rows have to stay first, since nothing here signs out again. Opening takes
  // files only, while reveal also takes folders, so links are the one kind refused by both.
  for (const auto& row : std::vector<Row>{
           {"no profile, open", false, false, "file1", "请先登录后再操作本地文件"},
           {"no profile, reveal", false, true, "file1", "请先登录后再操作本地文件"},
           {"unknown resource, open", true, false, "nope", "resource not found: workspace=ws1, id=nope"},
           {"unknown resource, reveal", true, true, "nope", "resource not found: workspace=ws1, id=nope"},
           {"folder opened", true, false, "folder1", "open_resource_in_local_app: only file kind supported, got folder"},
           {"link opened", true, false, "link1", "open_resource_in_local_app: only file kind supported, got link"},
           {"link revealed", true, true, "link1", "reveal_resource_in_file_manager: unsupported kind link"},
           {"stored file missing, open", true, false, "file1", "blob file missing on disk: " + blob("file1", "gone.txt").string()},
           {"stored file missing, reveal", true, true, "file1", "blob file missing on disk: " + blob("file1", "gone.txt").string()},
       }) {
    if (row.signed_in) sign_in();
    auto got = row.reveal ? reveal_resource_in_file_manager(app, *state_, "ws1", row.id)
                          : open_resource_in_local_app(app, *state_, "ws1", row.id);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), row.expected) << row.name;
  }
  EXPECT_FALSE(fs::exists(opened_path()));
}

TEST_F(StoredFiles, AResourceOfAnotherWorkspaceIsNotFound) {
  sign_in();
  add("file1", "file", "a.txt");
  // The file is really there under ws1, so the refusal can come only from asking with the wrong
  // workspace.
  write_text(blob("file1", "a.txt"), "x");
  auto got = open_resource_in_local_app(app, *state_, "ws2", "file1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "resource not found: workspace=ws2, id=file1");
}

TEST_F(StoredFiles, APoisonedLockIsReported) {
  // Signed in, so the sign-in refusal cannot be what is reported in place of the lock's.
  sign_in();
  state_->db.poison_for_test();
  for (bool reveal : {false, true}) {
    // The id is not in the table, yet the answer must name the lock and not a missing resource.
    auto got = reveal ? reveal_resource_in_file_manager(app, *state_, "ws1", "x")
                      : open_resource_in_local_app(app, *state_, "ws1", "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "db lock poisoned: poisoned lock: another task failed inside");
  }
}

TEST_F(StoredFiles, AStoredFileIsHandedToItsDefaultApplication) {
  sign_in();
  add("file1", "file", "notes.txt");
  write_text(blob("file1", "notes.txt"), "hello");
  auto got = open_resource_in_local_app(app, *state_, "ws1", "file1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(opened(), (std::vector<std::string>{blob("file1", "notes.txt").string()}));
}

TEST_F(StoredFiles, WithoutAFileManagerRevealOpensTheFolder) {
  sign_in();
  add("file1", "file", "notes.txt");
  add("folder1", "folder", "Docs");
  write_text(blob("file1", "notes.txt"), "hello");
  ASSERT_TRUE(reveal_resource_in_file_manager(app, *state_, "ws1", "file1"));
  // With an empty name the path ends in a slash, and its parent is then the folder of file1
  // itself, the one that holds the stored file.
  EXPECT_EQ(opened(), (std::vector<std::string>{blob("file1", "").parent_path().string()}));
  fs::remove(opened_path());
  ASSERT_TRUE(reveal_resource_in_file_manager(app, *state_, "ws1", "folder1"));
  // A folder resource is revealed as the folder of its workspace, not as a path made from its
  // name.
  EXPECT_EQ(opened(), (std::vector<std::string>{(profile.path() / "workspaces" / "ws1").string()}));
}

TEST_F(StoredFiles, OpenPathInExplorerOpensFoldersAndNeverRunsFiles) {
  // The script would create this file if it ran. The launcher's Exec line names the same script,
  // so one marker covers both ways of running it.
  fs::path marker = profile / "ran.txt";
  fs::path script = profile / "tools" / "run-me.sh";
  write_text(script, "#!/bin/sh\ntouch " + marker.string() + "\n", true);
  write_text(profile / "tools" / "launcher.desktop",
             "[Desktop Entry]\nType=Application\nName=x\nExec=" + script.string() + "\n", true);
  // For a file, the folder around it is opened, even though the script is executable and its type
  // has a default application.
  ASSERT_TRUE(open_path_in_explorer(script.string()));
  EXPECT_EQ(opened(), (std::vector<std::string>{(profile / "tools").string()}));
  fs::remove(opened_path());
  ASSERT_TRUE(open_path_in_explorer((profile / "tools" / "launcher.desktop").string()));
  EXPECT_EQ(opened(), (std::vector<std::string>{(profile / "tools").string()}));
  fs::remove(opened_path());
  ASSERT_TRUE(open_path_in_explorer((profile / "tools").string()));
  EXPECT_EQ(opened(), (std::vector<std::string>{(profile / "tools").string()}));
  // Checked after all three openings, each of which has been waited for, so a script that was
  // started would have had time to leave its mark.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StoredFiles, AnAddressGoesToTheDefaultBrowserTrimmed) {
  ASSERT_TRUE(open_external_url("  https://example.com/x?y=1  "));
  // The application gets the address without the blanks around it and with its query intact.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/x?y=1"}));
}

}  // namespace
}  // namespace kw::commands
