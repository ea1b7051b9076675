/*
 * Checks the per-account data folders: which keys are accepted, how old-layout data is set aside
 * at start-up, and how the switch, unload and bind commands change the active folder and index.
 * The layout tests call the functions directly on temporary folders. The command tests go through
 * ProfileHarness, so each expected string is "ok " plus the JSON or "err " plus the text, compared
 * byte for byte unless only a part matters. Effects are also checked on disk, in places through a
 * second connection to an index the application has open. Each test that touches the disk builds
 * its own root, so none depends on another's leftovers.
 */
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index/database.h"
#include "index/profiles.h"
#include "index/seed.h"
#include "profile_harness.h"
#include "support/temp_dir.h"

namespace kw::profiles {
namespace {

namespace fs = std::filesystem;
using kw::testing::ProfileHarness;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

// Runs a query for one integer on the index in dir, over a connection of its own. A failed query
// or a missing value gives -1, which no COUNT(*) can return, so such a failure shows up as a
// mismatch in the caller's EXPECT_EQ.
int64_t count(const fs::path& dir, std::string_view sql) {
  auto db = db::open_index_database(dir);
  EXPECT_TRUE(db.ok());
  auto n = (*db)->query_int(sql);
  return n.ok() && *n ? **n : -1;
}

// The key becomes a folder name under profiles, so both slashes and NUL are refused, while dots
// pass: "user-.." is an ordinary name because of its prefix. The NUL case gives its length, 8,
// since a plain literal would end at "user-a" and be valid.
TEST(ProfileKey, Validation) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {"user-", false},        {"user-1", true},          {"User-1", false},        {"user-a/b", false},
      {"user-a\\b", false},    {"user-..", true},         {"user-a..b", true},     {"abc", false},
      {"", false},             {"user-.", true},          {"user-acc-42", true},    {std::string("user-a\0b", 8), false},
      {"xuser-1", false},      {"user-中文", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_profile_key(c.key), c.valid) << c.key;
  EXPECT_EQ(invalid_profile_key_text("abc"), "无效的 profileKey: abc（须为 user-{userId}）");
}

// Each case lays out a root, runs the migration once and checks what moved to the pending folder
// and what stayed. Only the index files and workspaces move; crash.log stays. An existing marker
// stops the move, because an index.sqlite found at the root by then is a new one. Pending data
// already there is not mixed with more: the root's index stays where it is.
TEST(LegacyLayout, MoveCases) {
  struct Case {
    const char* name;
    std::vector<std::string> root_files;
    std::vector<std::string> pending_files;
    bool marker_before;
    std::vector<std::string> expect_pending;
    std::vector<std::string> expect_root;
  } cases[] = {
      {"empty root", {}, {}, false, {}, {}},
      {"index, journal and workspaces",
       {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm", "workspaces/w1/a.txt"},
       {},
       false,
       {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm", "workspaces/w1/a.txt"},
       {}},
      {"only workspaces", {"workspaces/w1/a.txt", "crash.log"}, {}, false, {"workspaces/w1/a.txt"}, {"crash.log"}},
      {"second start leaves a new index alone", {"index.sqlite"}, {}, true, {}, {"index.sqlite"}},
      {"pending already full", {"index.sqlite"}, {"workspaces/old"}, false, {"workspaces/old"}, {"index.sqlite"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path root = tmp / "root";
    // Each file holds its own relative path, so reading it back after the move proves that the
    // right file arrived under the right name.
    for (const auto& f : c.root_files) write_file(root / f, f);
    for (const auto& f : c.pending_files) write_file(pending_legacy_dir(root) / f, f);
    if (c.marker_before) write_file(migrated_marker_path(root), "1");
    ASSERT_TRUE(migrate_legacy_layout(root).ok());
    // The marker is expected in every case, even for an empty root where nothing was moved.
    EXPECT_EQ(read_file(migrated_marker_path(root)), "1");
    for (const auto& f : c.expect_pending) EXPECT_EQ(read_file(pending_legacy_dir(root) / f), f) << f;
    for (const auto& f : c.expect_root) EXPECT_TRUE(fs::exists(root / f)) << f;
    // Files left at the root don't count as pending: the second-start case keeps index.sqlite
    // there and still expects false.
    EXPECT_EQ(has_pending_legacy_data(root), !c.expect_pending.empty() || !c.pending_files.empty());
  }
}

// A plain file named "profiles" makes creating the folder fail. The expected text is built from
// the error code, so it follows the platform's wording. Without a marker the next start tries the
// move again, whereas a marker would leave the old data at the root for good.
TEST(LegacyLayout, FailureReturnsTheSystemTextAndWritesNoMarker) {
  TempDir tmp;
  write_file(tmp / "root" / "profiles", "a file where the folder belongs");
  auto r = migrate_legacy_layout(tmp / "root");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_FALSE(fs::exists(migrated_marker_path(tmp / "root")));
}

// Emptiness goes by which entries exist, not by their content: an absent folder or an empty
// workspaces folder is empty, but a zero-byte index.sqlite or a single empty folder inside
// workspaces is not.
TEST(LegacyLayout, ProfileEmptiness) {
  TempDir tmp;
  EXPECT_TRUE(is_profile_empty(tmp / "absent"));
  fs::create_directories(tmp / "only-empty" / "workspaces");
  EXPECT_TRUE(is_profile_empty(tmp / "only-empty"));
  write_file(tmp / "with-index" / "index.sqlite", "");
  EXPECT_FALSE(is_profile_empty(tmp / "with-index"));
  fs::create_directories(tmp / "with-entry" / "workspaces" / "w1");
  EXPECT_FALSE(is_profile_empty(tmp / "with-entry"));
}

TEST(ProfileCommands, SwitchHealthUnloadRoundTrip) {
  ProfileHarness h;
  ASSERT_TRUE(h.ready);
  std::string root = h.root().string();
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":null})");
  // Before any switch the application works on an index directly under the root, which gets no
  // seed: all counts are 0.
  EXPECT_EQ(h.call("db_health"),
            R"(ok {"schemaVersion":9,"workspaces":0,"resources":0,"resourceMetadata":0,"pathHistory":0,"aiJobs":0,)"
            R"("crossSpaceRefs":0,"ftsRows":0,"metaOperations":0,"dbPath":")" + root + R"(/index.sqlite"})");
  EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-7"}})"),
            R"(ok {"ok":true,"pendingLegacyAvailable":false})");
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":"user-7"})");
  // The first switch creates and seeds the profile: one workspace, one welcome document and its
  // full-text row.
  EXPECT_EQ(h.call("db_health"),
            R"(ok {"schemaVersion":9,"workspaces":1,"resources":1,"resourceMetadata":0,"pathHistory":0,"aiJobs":0,)"
            R"("crossSpaceRefs":0,"ftsRows":1,"metaOperations":0,"dbPath":")" + root +
                R"(/profiles/user-7/index.sqlite"})");
  EXPECT_EQ(h.call("unload_data_profile"), "ok null");
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":null})");
  // With the profile unloaded, a command that needs one refuses with the sign-in text.
  EXPECT_EQ(h.call("migrate_legacy_state"), "err 请先登录后再操作本地文件");
  EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-7"}})"),
            R"(ok {"ok":true,"pendingLegacyAvailable":false})");
  // Still one workspace after the second switch to user-7: the seed is written only into an index
  // that has none.
  EXPECT_EQ(count(h.root() / "profiles" / "user-7", "SELECT COUNT(*) FROM workspaces"), 1);
}

// Covers three kinds of answer: a malformed key, arguments that don't fit the command (a missing
// req and a req of the wrong type have different texts), and valid calls with nothing pending,
// where bind answers moved:false and not an error.
TEST(ProfileCommands, RefusalsAndArgumentTexts) {
  ProfileHarness h;
  struct Case {
    const char* cmd;
    const char* args;
    const char* answer;
  } cases[] = {
      {"switch_data_profile", R"({"req":{"profileKey":"abc"}})", "err 无效的 profileKey: abc（须为 user-{userId}）"},
      {"switch_data_profile", R"({"req":{"profileKey":"user-../x"}})",
       "err 无效的 profileKey: user-../x（须为 user-{userId}）"},
      {"bind_pending_legacy", R"({"req":{"profileKey":"user-"}})", "err 无效的 profileKey: user-（须为 user-{userId}）"},
      {"switch_data_profile", "{}",
       "err invalid args `req` for command `switch_data_profile`: command switch_data_profile missing required key req"},
      {"bind_pending_legacy", R"({"req":42})",
       "err invalid args `req` for command `bind_pending_legacy`: invalid type: integer `42`, expected struct "
       "BindLegacyRequest"},
      {"has_pending_legacy", "{}", R"(ok {"hasPending":false,"alreadyBound":false})"},
      {"bind_pending_legacy", R"({"req":{"profileKey":"user-1"}})", R"(ok {"moved":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
  // The key is checked before anything is created, so a refused one leaves no folder behind.
  EXPECT_FALSE(fs::exists(h.root() / "profiles" / "abc"));
}

// The locks are poisoned one after the other and stay so. From the second one on both are
// poisoned, yet unload and switch answer with the db lock's text. The same lock gives two
// wordings: db_health adds the detail, the profile commands put "io error:" in front.
TEST(ProfileCommands, PoisonedLocksAnswerTheirTexts) {
  ProfileHarness h;
  h.app.try_state<ProfileState>()->key.poison_for_test();
  EXPECT_EQ(h.call("get_active_profile"), "err profile lock poisoned: poisoned lock: another task failed inside");
  h.app.try_state<AppState>()->db.poison_for_test();
  EXPECT_EQ(h.call("unload_data_profile"), "err io error: db lock poisoned");
  EXPECT_EQ(h.call("db_health"), "err db lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})"), "err io error: db lock poisoned");
}

TEST(ProfileCommands, NewerIndexRefusesTheSwitchAndKeepsTheState) {
  ProfileHarness h;
  fs::path dir = h.root() / "profiles" / "user-9";
  {
    // Opening creates the folder and a current index, which is then marked as version 12. The
    // block ends the connection's scope before the switch opens the same file.
    auto db = db::open_index_database(dir);
    ASSERT_TRUE((*db)->execute("UPDATE schema_meta SET version = 12").ok());
  }
  EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-9"}})"),
            "err schema version mismatch: expected 9, found 12");
  // The refused switch must not leave user-9 recorded as active without its index.
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":null})");
}

// Old-layout data waiting under _pending-legacy, with a workspace row.
void make_pending_legacy(const fs::path& root) {
  // The row and the folder share the id w-old, so tests can follow both halves of the data through
  // a bind.
  fs::path pending = pending_legacy_dir(root);
  auto db = db::open_index_database(pending);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)
                  ->execute_batch("INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at) "
                                  "VALUES ('w-old', 'Old', 'personal', 'workspaces', 'm', 't', 't')")
                  .ok());
  write_file(pending / "workspaces" / "w-old" / "a.txt", "old");
}

// Binding needs no switch first: it fills the profile folder, makes it active and writes the key
// into the bound marker. From then on has_pending_legacy reports alreadyBound.
TEST(ProfileCommands, BindMovesPendingDataIntoAFreshProfile) {
  ProfileHarness h;
  make_pending_legacy(h.root());
  EXPECT_EQ(h.call("has_pending_legacy"), R"(ok {"hasPending":true,"alreadyBound":false})");
  EXPECT_EQ(h.call("bind_pending_legacy", R"({"req":{"profileKey":"user-1"}})"), R"(ok {"moved":true})");
  fs::path dir = h.root() / "profiles" / "user-1";
  EXPECT_FALSE(fs::exists(pending_legacy_dir(h.root()) / "index.sqlite"));
  EXPECT_FALSE(fs::exists(pending_legacy_dir(h.root()) / "workspaces"));
  EXPECT_EQ(read_file(dir / "workspaces" / "w-old" / "a.txt"), "old");
  EXPECT_EQ(read_file(legacy_bound_marker_path(h.root())), "user-1");
  EXPECT_EQ(h.call("has_pending_legacy"), R"(ok {"hasPending":false,"alreadyBound":true})");
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":"user-1"})");
  // The one workspace is the moved w-old; a seed added on top would make it 2.
  EXPECT_NE(h.call("db_health").find(R"("workspaces":1,)"), std::string::npos);
  // The data went to user-1, so a later bind for another account finds nothing to move and answers
  // moved:false.
  EXPECT_EQ(h.call("bind_pending_legacy", R"({"req":{"profileKey":"user-2"}})"), R"(ok {"moved":false})");
}

// Bound at once, and after the start-up upkeep has looked at the fresh
// profile: the seed it judges untouched is the one the upkeep leaves alone.
TEST(ProfileCommands, SwitchOffersPendingDataAndBindReplacesTheUntouchedSeed) {
  for (bool after_upkeep : {false, true}) {
    SCOPED_TRACE(after_upkeep ? "after the upkeep" : "at once");
    ProfileHarness h;
    make_pending_legacy(h.root());
    EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})"),
              R"(ok {"ok":true,"pendingLegacyAvailable":true})");
    // Waits for the background work the switch started, so this round really binds after the
    // upkeep and doesn't race with it.
    if (after_upkeep) h.app.drain_tasks();
    EXPECT_EQ(h.call("bind_pending_legacy", R"({"req":{"profileKey":"user-1"}})"), R"(ok {"moved":true})");
    fs::path dir = h.root() / "profiles" / "user-1";
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM workspaces WHERE id = 'w-old'"), 1);
    // Together with the line above this shows a replacement, not a merge: w-old is there and is
    // the only workspace.
    EXPECT_EQ(count(dir, "SELECT COUNT(*) FROM workspaces"), 1);
    EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":"user-1"})");
    // The pending index holds no resource rows, so 0 also proves that the seed's welcome document
    // is gone.
    EXPECT_NE(h.call("db_health").find(R"("workspaces":1,"resources":0,)"), std::string::npos);
  }
}

TEST(ProfileCommands, TheSeedsWelcomeRowCarriesItsFilesSize) {
  ProfileHarness h;
  ASSERT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})").substr(0, 3), "ok ");
  fs::path dir = h.root() / "profiles" / "user-1";
  EXPECT_EQ(count(dir, fmt::format("SELECT size_bytes FROM resources WHERE name = '{}'", seed::kWelcomeName)),
            static_cast<int64_t>(seed::WELCOME_MARKDOWN.size()));
}

// A workspace the user created turns the profile from an untouched seed into one with data. The
// next switch stops offering the pending data, and a bind is refused without moving it, so it
// remains available.
TEST(ProfileCommands, BindRefusesAProfileWithDataOfItsOwn) {
  ProfileHarness h;
  make_pending_legacy(h.root());
  ASSERT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})"),
            R"(ok {"ok":true,"pendingLegacyAvailable":true})");
  auto ws = h.call("create_workspace", R"({"params":{"name":"mine","type":"personal"}})");
  ASSERT_EQ(ws.substr(0, 3), "ok ") << ws;
  EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})"),
            R"(ok {"ok":true,"pendingLegacyAvailable":false})");
  EXPECT_EQ(h.call("bind_pending_legacy", R"({"req":{"profileKey":"user-1"}})"),
            "err 当前账户已有本地数据，无法绑定旧数据");
  EXPECT_TRUE(fs::exists(pending_legacy_dir(h.root()) / "index.sqlite"));
  EXPECT_EQ(h.call("get_active_profile"), R"(ok {"profileKey":"user-1"})");
}

TEST(ProfileCommands, BindRefusesWhenTheWelcomeTextWasEdited) {
  ProfileHarness h;
  make_pending_legacy(h.root());
  ASSERT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})"),
            R"(ok {"ok":true,"pendingLegacyAvailable":true})");
  fs::path workspaces = h.root() / "profiles" / "user-1" / "workspaces";
  // Only the file on disk changes, not its index row, so the refusal shows that the seed check
  // reads the files too. The walk finds the file by name because the folders above it carry
  // generated ids.
  for (const auto& e : fs::recursive_directory_iterator(workspaces)) {
    if (e.path().filename() == seed::kWelcomeName) write_file(e.path(), "my notes");
  }
  EXPECT_EQ(h.call("bind_pending_legacy", R"({"req":{"profileKey":"user-1"}})"),
            "err 当前账户已有本地数据，无法绑定旧数据");
}


// Overlapping switches may end on either profile, but never pair one
// profile's folder with another's index.
TEST(ProfileCommands, ConcurrentSwitchesKeepFolderAndIndexTogether) {
  ProfileHarness h;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Six threads, three for each of user-0 and user-1.
    threads.emplace_back([&h, i] { h.call("switch_data_profile", fmt::format(R"({{"req":{{"profileKey":"user-{}"}}}})", i % 2)); });
  }
  for (auto& t : threads) t.join();
  h.app.drain_tasks();
  auto* db = h.app.try_state<AppState>();
  auto lock = db->db.lock();
  ASSERT_TRUE(lock.ok());
  // Asks SQLite which file the open connection uses, so the check doesn't rely on a path the
  // application recorded.
  auto file = (**lock)->query_text("SELECT file FROM pragma_database_list WHERE name = 'main'");
  ASSERT_TRUE(file.ok() && *file);
  // Taken while the db lock is still held, so folder and index are compared as one state.
  auto dir = h.app.try_state<ProfileState>()->dir.lock();
  ASSERT_TRUE(dir.ok() && **dir);
  EXPECT_EQ(fs::path(**file), ***dir / "index.sqlite");
}

}  // namespace
}  // namespace kw::profiles
