// The real program under hostile use: pipelined profile switches, oversized
// arguments to every command, exit signals, and kill -9 at random moments of
// the mutating commands, with the profile checked after every restart.
//
// KW_CRASH_KILLS sets the number of kills (default 36).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "common/file_read.h"
#include "common/stop_point.h"
#include "index/database.h"
#include "json/reader.h"
#include "office/office_fixture.h"
#include "shell/arg_limits.h"
#include "shell/dispatcher.h"
#include "sqlite/connection.h"
#include "store/export_journal.h"
#include "store/files.h"
#include "store/rows.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using kw::testing::HeadlessProcess;
using kw::testing::read_file;
using kw::testing::TempDir;
using Clock = std::chrono::steady_clock;

std::string json_string(const std::string& s) { return json::to_text(json::Value(s)); }

const json::Value* ok_of(const std::optional<json::Value>& answer) { return answer ? answer->get("ok") : nullptr; }

std::string err_of(const std::optional<json::Value>& answer) {
  if (!answer) return "<no answer>";
  const json::Value* e = answer->get("err");
  return e && e->is_string() ? e->as_string() : "<not an error>";
}

// A program session with its own data folder.
struct Session {
  TempDir dir;
  fs::path data_home() const { return dir.path() / "data"; }
  fs::path profile(const std::string& key) const { return data_home() / "com.torva.explorer/profiles" / key; }
  // No platform server: nothing here signs in through one, and each start
  // of one costs the trials' restarts a second program's start-up.
  std::unique_ptr<HeadlessProcess> start(std::vector<std::string> env = {}) {
    env.push_back("KESTRELWIN_PLATFORM_BASE=https://platform.invalid");
    return std::make_unique<HeadlessProcess>(KW_KESTRELWIN_PATH, data_home(), dir.path() / "stderr.txt", env);
  }
};

std::string switch_args(const std::string& key) { return R"({"req":{"profileKey":")" + key + R"("}})"; }

// Runs one command on the profile in a fresh program: with `kill_after`, the
// program is killed that long after the request went out; otherwise the
// answer is awaited and the time it took answered.
Clock::duration run_or_kill(Session& s, const std::string& key, const std::string& cmd, const std::string& args,
                            std::optional<Clock::duration> kill_after) {
  auto p = s.start();
  EXPECT_TRUE(ok_of(p->call("switch_data_profile", switch_args(key))));
  auto start = Clock::now();
  int id = p->send(cmd, args);
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    p->kill9();
    return Clock::duration{};
  }
  auto a = p->await(id);
  EXPECT_TRUE(ok_of(a)) << err_of(a);
  auto took = Clock::now() - start;
  EXPECT_EQ(p->finish(), 0);
  return took;
}

// Whether the stamp left by the profile's last clean close says that its
// session's collection got to its end.
bool closed_after_collection(const fs::path& profile) {
  std::string stamp;
  return !read_regular_file(profile / db::kClosedStampFile, stamp) && stamp.ends_with(" 1\n");
}

// Runs the program on the profile until one run's background collection got
// to its end: the exit stops a collection rather than wait for it. Each run
// leaves it twice as long as the one before before its input ends. The
// first run leaves it half as long as the last run that got there: the
// profile changes little from one trial to the next, and each start of the
// program costs seconds of its own under the sanitizers.
class CollectionRuns {
 public:
  void run_until_collected(Session& s, const std::string& key) {
    auto leave = std::max<std::chrono::milliseconds>(sufficed_ / 2, std::chrono::milliseconds(50));
    for (int run = 0; run < 10; ++run, leave *= 2) {
      auto p = s.start();
      auto a = p->call("switch_data_profile", switch_args(key));
      ASSERT_TRUE(ok_of(a)) << err_of(a);
      std::this_thread::sleep_for(leave);
      ASSERT_EQ(p->finish(), 0);
      if (closed_after_collection(s.profile(key))) {
        sufficed_ = leave;
        return;
      }
    }
    FAIL() << "no run's collection got to its end";
  }

 private:
  std::chrono::milliseconds sufficed_{100};
};

TEST(ProfileSwitches, TakeEffectInTheOrderSent) {
  Session s;
  auto p = s.start();
  for (int round = 0; round < 5; ++round) {
    std::string fresh = "user-same-" + std::to_string(round);
    std::vector<int> ids;
    for (const char* key : {"user-2", "user-1", "user-3"}) ids.push_back(p->send("switch_data_profile", switch_args(key)));
    // Two overlapping opens of one new index.
    ids.push_back(p->send("switch_data_profile", switch_args(fresh)));
    ids.push_back(p->send("switch_data_profile", switch_args(fresh)));
    ids.push_back(p->send("unload_data_profile", "{}"));
    ids.push_back(p->send("switch_data_profile", switch_args("user-1")));
    for (int id : ids) {
      auto a = p->await(id);
      EXPECT_TRUE(ok_of(a)) << round << ": " << err_of(a);
    }
    auto active = p->call("get_active_profile", "{}");
    ASSERT_TRUE(ok_of(active));
    EXPECT_EQ(json::to_text(*ok_of(active)), R"({"profileKey":"user-1"})") << round;
    // The index in use is that of the active profile.
    auto health = p->call("db_health", "{}");
    ASSERT_TRUE(ok_of(health));
    EXPECT_EQ(ok_of(health)->get("dbPath")->as_string(), (s.profile("user-1") / "index.sqlite").string());
  }
  EXPECT_EQ(p->finish(), 0);
}

// Oversized arguments ----------------------------------------------------------

// Commands that take no text at all, so there is nothing to bound.
const std::set<std::string> kTakesNoText = {
    "get_platform_id", "get_platform_base", "get_backend_base", "has_pending_legacy",   "health",           "list_workspaces", "read_clipboard_file_paths", "read_clipboard_files",
    "db_health",       "get_active_profile",   "unload_data_profile", "start_ollama_service", "open_updates_dir",
    "installer_types", "cancel_installer_download", "page_store_open", "page_store_carried_over"};

// Every text key any command reads, each one byte over its bound.
std::string oversized_args() {
  auto over = [](size_t bound) { return json_string(std::string(bound + 1, 'x')); };
  std::string id = over(shell::kMaxIdBytes), name = over(shell::kMaxNameBytes), path = over(shell::kMaxPathBytes),
              query = over(shell::kMaxQueryBytes), other = over(shell::kMaxOtherTextBytes);
  std::string out = "{";
  for (const char* key : {"workspaceId", "resourceId", "parentId", "cursor", "templateId", "jobId"})
    out += std::string("\"") + key + "\":" + id + ",";
  for (const char* key : {"path", "url", "targetDir", "folderPath", "sourcePath"})
    out += std::string("\"") + key + "\":" + path + ",";
  for (const char* key : {"text", "groupBy", "conflictPolicy", "key", "value", "area", "prefix", "outputFilename"})
    out += std::string("\"") + key + "\":" + other + ",";
  out += R"("query":)" + query + R"(,"searchQuery":)" + query + ",";
  out += R"("resourceIds":[)" + id + R"(],"paths":[)" + path + R"(],"relativePaths":[)" + path + "],";
  out += R"("params":{"workspaceId":)" + id + R"(,"resourceId":)" + id + R"(,"name":)" + name +
         R"(,"description":)" + over(shell::kMaxDescriptionBytes) + R"(,"commandName":)" + name +
         R"(,"files":[{"fileName":)" + name + R"(,"bytes":[1]}]},)";
  out += R"("req":{"profileKey":)" + id + "},";
  out += R"("types":[)" + other + "],";
  out += R"("request":{"workspaceId":)" + id + R"(,"template":"full_text","query":)" + query + "},";
  out += R"("filter":{"pathPrefix":)" + path + "},";
  out += R"("limit":5,"emitProgress":false,"foldersOnly":false,"archivalJson":"{}","content":"x"})";
  return out;
}

// A session's end (a logout, a service manager, a container's stop) sends a
// signal with the input still open: the index must be closed as at the end
// of the input, so the next open trusts it instead of checking it whole.
TEST(ExitSignals, CloseTheIndexAsTheEndOfInputDoes) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    Session s;
    auto p = s.start();
    auto a = p->call("switch_data_profile", switch_args("user-1"));
    ASSERT_TRUE(ok_of(a)) << err_of(a);
    a = p->call("create_workspace", R"({"params":{"name":"W"}})");
    ASSERT_TRUE(ok_of(a)) << err_of(a);
    EXPECT_EQ(p->end_by_signal(signal_number), 128 + signal_number) << signal_number;
    fs::path profile = s.profile("user-1");
    EXPECT_FALSE(fs::exists(profile / "index.sqlite-wal")) << signal_number;
    auto reopened = db::open_profile_index(profile);
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_TRUE(reopened->session->closed_cleanly) << signal_number;
    auto workspaces = reopened->db->query_int("SELECT COUNT(*) FROM workspaces WHERE name = 'W'");
    ASSERT_TRUE(workspaces.ok());
    EXPECT_EQ(workspaces->value_or(0), 1);
  }
}

TEST(OversizedArguments, EveryCommandRefusesThemWhileHealthStillAnswers) {
  shell::Dispatcher d;
  commands::register_all_commands(d);
  Session s;
  auto p = s.start();
  ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args("user-big"))));
  std::string args = oversized_args();
  size_t refused = 0;
  for (auto name : d.names()) {
    std::string cmd(name);
    if (kTakesNoText.count(cmd)) continue;
    int id = p->send(cmd, args);
    int health = p->send("health", "{}");
    auto a = p->await(id);
    EXPECT_NE(err_of(a).find("bytes long;"), std::string::npos) << cmd << ": " << err_of(a);
    EXPECT_TRUE(ok_of(p->await(health))) << "health after " << cmd;
    ++refused;
  }
  EXPECT_GT(refused, 30u);

  // Ten megabytes, or lists longer than their bounds: refused with the
  // bound that applies, the program still answering afterwards.
  auto list_of = [](size_t n, const std::string& prefix) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
    return out + "]";
  };
  struct Row {
    std::string cmd, args, expected;
  } rows[] = {
      {"search_resource_nodes", R"({"workspaceId":"w","query":)" + json_string(std::string(10'000'000, 'q')) + "}",
       "`query` is 10000000 bytes long; a query may be at most 4096 bytes"},
      {"create_resource",
       R"({"params":{"workspaceId":"w","name":)" + json_string(std::string(1'000'000, 'n')) + R"(,"type":"file"}})",
       "`name` is 1000000 bytes long; a name may be at most 1024 bytes"},
      {"update_workspace",
       R"({"params":{"workspaceId":"w","description":)" + json_string(std::string(1'000'000, 'd')) + "}}",
       "`description` is 1000000 bytes long; a description may be at most 65536 bytes"},
      {"read_resource_text", R"({"workspaceId":)" + json_string(std::string(1'000'000, 'w')) + R"(,"resourceId":"r"})",
       "`workspaceId` is 1000000 bytes long; an id may be at most 256 bytes"},
      {"expand_paths_recursive", R"({"paths":[)" + json_string(std::string(40'000, 'p')) + "]}",
       "`paths` is 40000 bytes long; a path may be at most 32768 bytes"},
      {"memory_export", R"({"request":{"workspaceId":"w","includeDomains":)" + list_of(100'000, "d") + "}}",
       "`includeDomains` holds 100000 items; a list of texts may hold at most 1024 items"},
      {"memory_export", R"({"request":{"workspaceId":"w","includeKinds":)" + list_of(1'025, "k") + "}}",
       "`includeKinds` holds 1025 items; a list of texts may hold at most 1024 items"},
      {"expand_paths_recursive", R"({"paths":)" + list_of(200'001, "/p") + "}",
       "`paths` holds 200001 items; a list of ids or paths may hold at most 200000 items"},
      {"delete_resources", R"({"workspaceId":"w","resourceIds":)" + list_of(200'001, "r") + "}",
       "`resourceIds` holds 200001 items; a list of ids or paths may hold at most 200000 items"},
  };
  for (const auto& row : rows) {
    int id = p->send(row.cmd, row.args);
    int health = p->send("health", "{}");
    EXPECT_NE(err_of(p->await(id)).find(row.expected), std::string::npos) << row.cmd;
    EXPECT_TRUE(ok_of(p->await(health))) << "health after " << row.cmd;
  }
  // Texts at their bounds are accepted.
  auto ws = p->call("create_workspace", R"({"params":{"name":)" + json_string(std::string(1024, 'n')) + "}}");
  ASSERT_TRUE(ok_of(ws)) << err_of(ws);
  std::string wid = ok_of(ws)->get("id")->as_string();
  auto found = p->call("search_resource_nodes",
                       R"({"workspaceId":)" + json_string(wid) + R"(,"query":)" + json_string(std::string(4096, 'q')) + "}");
  EXPECT_TRUE(ok_of(found)) << err_of(found);
  auto exported = p->call("memory_export", R"({"request":{"workspaceId":)" + json_string(wid) +
                                               R"(,"includeDomains":)" + list_of(1'024, "d") + "}}");
  EXPECT_TRUE(ok_of(exported)) << err_of(exported);
  EXPECT_EQ(p->finish(), 0);
}

// Crash consistency ----------------------------------------------------------

std::string bytes_json(size_t n, int seed) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(97 + (seed + i) % 26);
  return out + "]";
}

std::string import_args(const std::string& ws, const std::string& folder, int files, size_t size) {
  std::string list;
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    list += std::string(list.empty() ? "" : ",") + R"({"fileName":")" + name + R"(","relativePath":")" + folder + "/" +
            name + R"(","size":)" + std::to_string(size) + R"(,"bytes":)" + bytes_json(size, i) + "}";
  }
  return R"({"params":{"workspaceId":")" + ws + R"(","files":[)" + list + "]}}";
}

// Reads the profile's index directly, after the program has ended.
class Index {
 public:
  explicit Index(const fs::path& file) {
    auto c = sqlite::Connection::open(file.string());
    EXPECT_TRUE(c.ok());
    if (c) db_ = std::move(*c);
  }
  sqlite::Connection& db() { return *db_; }
  std::string text(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = db_->query_text(sql, params);
    return r && *r ? **r : std::string();
  }
  int64_t count(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = db_->query_int(sql, params);
    return r && *r ? **r : -1;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) {
    std::vector<std::vector<std::string>> out;
    auto s = db_->prepare(sql);
    if (!s) return out;
    while (true) {
      auto step = s->step();
      if (!step || !*step) break;
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) row.push_back(s->is_null(i) ? std::string() : s->get_text(i));
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::unique_ptr<sqlite::Connection> db_;
};

// The profile after a restart and its background collection.
void check_profile(const fs::path& profile, const std::string& when) {
  SCOPED_TRACE(when);
  Index index(profile / "index.sqlite");
  EXPECT_EQ(index.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(index.count("SELECT COUNT(*) FROM resources"), index.count("SELECT COUNT(*) FROM resources_fts"));
  EXPECT_EQ(index.count("SELECT COUNT(*) FROM resources r LEFT JOIN resources_fts f ON f.rowid = r.rowid "
                        "WHERE f.resource_id IS NOT r.id"),
            0);

  std::set<std::string> workspaces;
  for (const auto& w : index.rows("SELECT id FROM workspaces", 1)) workspaces.insert(w[0]);
  std::map<std::string, std::string> parent_of;
  std::set<std::pair<std::string, std::string>> blob_dirs, manifests;  // workspace, id
  for (const auto& r : index.rows("SELECT id, workspace_id, parent_id, kind, name, size_bytes FROM resources", 6)) {
    const std::string &id = r[0], &ws = r[1], &kind = r[3];
    if (!r[2].empty()) parent_of[id] = r[2];
    manifests.insert({ws, id});
    EXPECT_TRUE(fs::exists(profile / "workspaces" / ws / store::manifest_rel_path(id))) << "manifest of " << id;
    if (kind != "file") continue;
    blob_dirs.insert({ws, id});
    fs::path stored = profile / "workspaces" / ws / store::blob_rel_path(id, r[4]);
    std::error_code ec;
    auto size = fs::file_size(stored, ec);
    EXPECT_FALSE(ec) << "stored file of " << id << " " << r[4];
    if (!ec && !r[5].empty()) {
      EXPECT_EQ(std::to_string(size), r[5]) << "size of " << id;
    }
  }
  // Parent links end at the top level.
  for (const auto& [id, parent] : parent_of) {
    std::string at = id;
    size_t steps = 0;
    while (parent_of.count(at) && steps <= parent_of.size()) at = parent_of[at], ++steps;
    EXPECT_LE(steps, parent_of.size()) << "cycle through " << id;
  }
  // Everything on disk is named by a row, or was set aside.
  for (const auto& ws_entry : fs::directory_iterator(profile / "workspaces")) {
    std::string ws = ws_entry.path().filename().string();
    EXPECT_TRUE(workspaces.count(ws)) << "workspace folder " << ws;
    std::error_code ec;
    for (const auto& b : fs::directory_iterator(ws_entry.path() / store::kBlobsDir, ec)) {
      EXPECT_TRUE(blob_dirs.count({ws, b.path().filename().string()})) << "blob folder " << b.path();
      for (const auto& f : fs::directory_iterator(b.path()))
        EXPECT_FALSE(store::is_temp_file_name(f.path().filename().string())) << f.path();
    }
    for (const auto& m : fs::directory_iterator(ws_entry.path() / store::kManifestsDir, ec)) {
      std::string name = m.path().filename().string();
      EXPECT_TRUE(manifests.count({ws, name.substr(0, name.size() - 5)})) << "manifest " << m.path();
    }
  }
}

enum class Op { Import, DeepCopy, Move, Delete, Write, DeleteWorkspace };
constexpr Op kOps[] = {Op::Import, Op::DeepCopy, Op::Move, Op::Delete, Op::Write, Op::DeleteWorkspace};
const char* op_name(Op op) {
  constexpr const char* names[] = {"import", "deep copy", "move", "delete", "write", "workspace delete"};
  return names[static_cast<int>(op)];
}

class CrashRun {
 public:
  CrashRun() : rng_(std::random_device{}()) {}

  void sign_in(HeadlessProcess& p) {
    auto a = p.call("switch_data_profile", switch_args(kKey));
    ASSERT_TRUE(ok_of(a)) << err_of(a);
  }

  void set_up() {
    auto p = s_.start();
    sign_in(*p);
    for (const char* name : {"A", "B"}) {
      auto w = p->call("create_workspace", R"({"params":{"name":")" + std::string(name) + R"("}})");
      ASSERT_TRUE(ok_of(w));
      ws_.push_back(ok_of(w)->get("id")->as_string());
    }
    ASSERT_TRUE(ok_of(p->call("import_resources", import_args(ws_[0], "src", 60, 2048))));
    ASSERT_EQ(p->finish(), 0);
  }

  // One trial: the operation sent, the program killed after `delay` (none:
  // let it finish), a restart with its collection, the profile checked.
  // Answers how long the operation took when it was not killed.
  Clock::duration trial(int n, Op op, std::optional<Clock::duration> delay) {
    Clock::duration took{};
    {
      auto p = s_.start();
      sign_in(*p);
      std::string request = prepare(*p, n, op);
      auto start = Clock::now();
      int id = p->send(op_cmd(op), request);
      if (delay) {
        std::this_thread::sleep_for(*delay);
        p->kill9();
      } else {
        auto a = p->await(id);
        EXPECT_TRUE(ok_of(a)) << op_name(op) << ": " << err_of(a);
        took = Clock::now() - start;
        EXPECT_EQ(p->finish(), 0);
      }
    }
    collection_.run_until_collected(s_, kKey);
    check_profile(s_.profile(kKey), std::string(op_name(op)) + " #" + std::to_string(n));
    return took;
  }

  std::mt19937& rng() { return rng_; }

 private:
  static constexpr const char* kKey = "user-crash";

  std::string op_cmd(Op op) {
    switch (op) {
      case Op::Import: return "import_resources";
      case Op::DeepCopy: return "deep_copy_resource";
      case Op::Move: return "move_resource";
      case Op::Delete: return "delete_resources";
      case Op::Write: return "write_resource_text";
      case Op::DeleteWorkspace: return "delete_workspace";
    }
    return "";
  }

  // A top-level folder of a workspace, read through the program.
  std::optional<std::pair<std::string, std::string>> some_folder(HeadlessProcess& p) {
    auto list = p.call("list_workspaces", "{}");
    if (!ok_of(list)) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto& w : ok_of(list)->as_array()) {
      std::string ws = w.get("id")->as_string();
      if (std::find(ws_.begin(), ws_.end(), ws) == ws_.end()) continue;
      for (const auto& c : w.get("children")->as_array())
        if (c.get("type")->as_string() == "folder") folders.emplace_back(ws, c.get("id")->as_string());
    }
    if (folders.empty()) return std::nullopt;
    return folders[rng_() % folders.size()];
  }

  std::string prepare(HeadlessProcess& p, int n, Op op) {
    std::string tag = "t" + std::to_string(n);
    switch (op) {
      case Op::Import: return import_args(ws_[n % 2], tag, 80, 1024);
      case Op::DeepCopy: {
        auto f = some_folder(p);
        if (!f) return import_args(ws_[0], tag, 10, 16);
        return R"({"params":{"resourceId":")" + f->second + R"(","targetWorkspaceId":")" + ws_[n % 2] +
               R"(","targetName":")" + tag + R"("}})";
      }
      case Op::Move: {
        auto f = some_folder(p);
        if (!f) return "{}";
        std::string to = f->first == ws_[0] ? ws_[1] : ws_[0];
        return R"({"params":{"resourceId":")" + f->second + R"(","targetWorkspaceId":")" + to + R"("}})";
      }
      case Op::Delete: {
        // A fresh folder, so the profile does not run out of them.
        p.call("import_resources", import_args(ws_[1], tag, 40, 256));
        auto f = some_folder(p);
        return R"({"workspaceId":")" + (f ? f->first : ws_[0]) + R"(","resourceIds":[")" + (f ? f->second : "") +
               R"("]})";
      }
      case Op::Write: {
        auto a = p.call("import_resources", R"({"params":{"workspaceId":")" + ws_[0] + R"(","files":[{"fileName":")" +
                                                tag + R"(.md","size":16,"bytes":)" + bytes_json(16, n) + "}]}}");
        std::string id = ok_of(a) ? ok_of(a)->as_array()[0].get("id")->as_string() : "";
        return R"({"workspaceId":")" + ws_[0] + R"(","resourceId":")" + id + R"(","content":)" +
               json_string(std::string(2'000'000 + n, 'w')) + "}";
      }
      case Op::DeleteWorkspace: {
        auto w = p.call("create_workspace", R"({"params":{"name":")" + tag + R"("}})");
        std::string id = ok_of(w) ? ok_of(w)->get("id")->as_string() : "";
        p.call("import_resources", import_args(id, tag, 80, 512));
        return R"({"workspaceId":")" + id + "\"}";
      }
    }
    return "{}";
  }

  Session s_;
  CollectionRuns collection_;
  std::vector<std::string> ws_;
  std::mt19937 rng_;
};

TEST(CrashConsistency, KillsAtRandomMomentsLeaveAConsistentProfile) {
  int kills = 36;
  if (const char* env = std::getenv("KW_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  CrashRun run;
  ASSERT_NO_FATAL_FAILURE(run.set_up());
  // One uninterrupted run of each operation measures how long it takes;
  // the kills then fall anywhere from its start to a little after its end.
  std::map<Op, Clock::duration> took;
  int n = 0;
  for (Op op : kOps) took[op] = run.trial(n++, op, std::nullopt);
  for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
    Op op = kOps[k % std::size(kOps)];
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(took[op]).count() * 6 / 5 + 1;
    auto delay = std::chrono::microseconds(run.rng()() % span);
    run.trial(n++, op, delay);
  }
}

// A move within one workspace rewrites every manifest of the moved tree in
// place. Kills while it does so, from the commit to the last manifest,
// leave after the restart no manifest that is empty or does not read.
TEST(CrashConsistency, KillsDuringAMoveInOneWorkspaceLeaveReadableManifests) {
  constexpr const char* kKey = "user-move";
  int kills = 6;
  if (const char* env = std::getenv("KW_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  Session s;
  std::string ws, src, dst;
  {
    auto p = s.start();
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    auto w = p->call("create_workspace", R"({"params":{"name":"M"}})");
    ASSERT_TRUE(ok_of(w)) << err_of(w);
    ws = ok_of(w)->get("id")->as_string();
    ASSERT_TRUE(ok_of(p->call("import_resources", import_args(ws, "src", 400, 4))));
    auto d = p->call("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","name":"dst","type":"folder"}})");
    ASSERT_TRUE(ok_of(d)) << err_of(d);
    dst = ok_of(d)->get("id")->as_string();
    auto list = p->call("list_workspaces", "{}");
    for (const auto& w2 : ok_of(list)->as_array())
      for (const auto& c : w2.get("children")->as_array())
        if (c.get("name")->as_string() == "src") src = c.get("id")->as_string();
    ASSERT_FALSE(src.empty());
    ASSERT_EQ(p->finish(), 0);
  }
  fs::path profile = s.profile(kKey);
  fs::path manifests = profile / "workspaces" / ws / store::kManifestsDir;
  std::mt19937 rng(std::random_device{}());
  // Back and forth between the top level and "dst", so that every move
  // rewrites all 401 manifests.
  auto move = [&](HeadlessProcess& p, int n, std::optional<Clock::duration> kill_after) {
    std::string parent = n % 2 ? R"(")" + dst + R"(")" : "null";
    int id = p.send("move_resource", R"({"params":{"resourceId":")" + src + R"(","targetWorkspaceId":")" + ws +
                                         R"(","targetParentId":)" + parent + "}}");
    auto start = Clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      p.kill9();
      return Clock::duration{};
    }
    auto a = p.await(id);
    EXPECT_TRUE(ok_of(a)) << err_of(a);
    return Clock::now() - start;
  };
  Clock::duration took;
  {
    auto p = s.start();
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    took = move(*p, 1, std::nullopt);
    ASSERT_EQ(p->finish(), 0);
  }
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  CollectionRuns collection;
  for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
    {
      auto p = s.start();
      ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
      // The manifests are written in the later part of a move.
      move(*p, k, std::chrono::microseconds(span / 4 + rng() % (span + 1)));
    }
    collection.run_until_collected(s, kKey);
    SCOPED_TRACE("kill " + std::to_string(k));
    size_t checked = 0;
    for (const auto& m : fs::directory_iterator(manifests)) {
      std::string text;
      ASSERT_FALSE(read_regular_file(m.path(), text)) << m.path();
      auto parsed = json::parse(text);
      EXPECT_TRUE(parsed && parsed->is_object()) << m.path() << " holds " << text.size() << " bytes";
      ++checked;
    }
    EXPECT_EQ(checked, 402u);
  }
}

// An export with "overwrite" onto a folder of the person's older copies
// writes each file beside its place and renames it over the old one. Kills
// at random moments of it leave, once the program started again, each of
// those files whole, old or new, and no temporary file beside them.
TEST(CrashConsistency, KillsDuringAnOverwritingExportLeaveEveryFileOldOrNew) {
  constexpr const char* kKey = "user-export";
  int kills = 8;
  if (const char* env = std::getenv("KW_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  Session s;
  const fs::path src = s.dir.path() / "src";
  const fs::path target = s.dir.path() / "target";
  // The files as the store holds them (new) and as the target held them
  // before (old: longer, so a new copy cut short is neither).
  std::map<std::string, std::string> fresh, old;
  fresh["big.bin"] = std::string(32 << 20, 'n');
  for (int i = 0; i < 24; ++i) fresh["tree/" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".txt"] =
                                   std::string(4096 + i, static_cast<char>('a' + i % 26));
  for (const auto& [rel, bytes] : fresh) {
    old[rel] = std::string(bytes.size() + 4096, 'o');
    fs::create_directories((src / rel).parent_path());
    ASSERT_FALSE(store::write_file(src / rel, std::string_view(bytes)));
  }
  std::string ws;
  {
    auto p = s.start();
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    auto w = p->call("create_workspace", R"({"params":{"name":"E"}})");
    ASSERT_TRUE(ok_of(w)) << err_of(w);
    ws = ok_of(w)->get("id")->as_string();
    auto imported = p->call("import_files_from_paths",
                            R"({"workspaceId":")" + ws + R"(","paths":[)" + json_string(src.string()) + "]}");
    ASSERT_TRUE(ok_of(imported)) << err_of(imported);
    ASSERT_EQ(p->finish(), 0);
  }
  auto lay_old_copies = [&] {
    for (const auto& [rel, bytes] : old) {
      fs::create_directories((target / "src" / rel).parent_path());
      ASSERT_FALSE(store::write_file(target / "src" / rel, std::string_view(bytes)));
    }
  };
  const std::string request = R"({"workspaceId":")" + ws + R"(","resourceIds":[],"targetDir":)" +
                              json_string(target.string()) + R"(,"conflictPolicy":"overwrite","emitProgress":false})";
  auto exported = [&](std::optional<Clock::duration> kill_after) {
    return run_or_kill(s, kKey, "export_resources", request, kill_after);
  };
  ASSERT_NO_FATAL_FAILURE(lay_old_copies());
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(exported(std::nullopt)).count() * 6 / 5 + 1;
  std::mt19937 rng(std::random_device{}());
  CollectionRuns collection;
  int cut_in_a_copy = 0;
  for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(lay_old_copies());
    exported(std::chrono::microseconds(rng() % span));
    for (const auto& e : fs::recursive_directory_iterator(target))
      if (store::is_export_temp_name(e.path().filename().native())) ++cut_in_a_copy;
    collection.run_until_collected(s, kKey);
    for (const auto& [rel, bytes] : fresh) {
      std::string held;
      EXPECT_FALSE(read_regular_file(target / "src" / rel, held)) << rel;
      EXPECT_TRUE(held == bytes || held == old[rel]) << rel << " holds " << held.size() << " bytes";
    }
    for (const auto& e : fs::recursive_directory_iterator(target))
      EXPECT_FALSE(store::is_export_temp_name(e.path().filename().native())) << e.path();
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(s.profile(kKey) / store::kExportJournalsDir, ec),
                            fs::directory_iterator()),
              0);
    check_profile(s.profile(kKey), "export kill " + std::to_string(k));
  }
  std::cout << "[ export kills ] " << cut_in_a_copy << " of " << kills << " left a temporary file to remove (export "
            << span / 1000 << " ms)\n";
}

// Deep copies cut short ------------------------------------------------------

std::string sign_in_with_workspace(HeadlessProcess& p, const std::string& key);

// A profile with one workspace holding "src": its files spread over six
// folders below it. A deep copy of "src" writes every copy's stored file and
// manifest before it commits their rows.
class DeepCopyRun {
 public:
  static constexpr const char* kKey = "user-copy";
  static constexpr int kFiles = 240;
  static constexpr int64_t kCopyRows = 1 + 6 + kFiles;

  void set_up(Session& s) {
    auto p = s.start();
    ws_ = sign_in_with_workspace(*p, kKey);
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      list += std::string(list.empty() ? "" : ",") + R"({"fileName":")" + name + R"(","relativePath":"src/d)" +
              std::to_string(i % 6) + "/" + name + R"(","size":300,"bytes":)" + bytes_json(300, i) + "}";
    }
    auto a = p->call("import_resources", R"({"params":{"workspaceId":")" + ws_ + R"(","files":[)" + list + "]}}");
    ASSERT_TRUE(ok_of(a)) << err_of(a);
    ASSERT_EQ(p->finish(), 0);
    src_ = Index(s.profile(kKey) / "index.sqlite").text("SELECT id FROM resources WHERE rel_path = 'src'");
    ASSERT_FALSE(src_.empty());
  }

  std::string request(const std::string& name) const {
    return R"({"params":{"resourceId":")" + src_ + R"(","targetWorkspaceId":")" + ws_ + R"(","targetName":")" + name +
           R"("}})";
  }

  // The rows of the copy named `name`, and of the source, once the program
  // started again and its collection ended; the profile checked.
  std::pair<int64_t, int64_t> rows_after_restart(Session& s, const std::string& name) {
    collection_.run_until_collected(s, kKey);
    check_profile(s.profile(kKey), name);
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(s.profile(kKey) / ".batch-journals", ec), fs::directory_iterator()),
              0)
        << "a journal of a copy outlived the collection";
    Index index(s.profile(kKey) / "index.sqlite");
    return {index.count("SELECT COUNT(*) FROM resources WHERE rel_path = ?1 OR rel_path LIKE ?1 || '/%'", {name}),
            index.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'src' OR rel_path LIKE 'src/%'")};
  }

 private:
  std::string ws_, src_;
  CollectionRuns collection_;
};

TEST(StopPoints, ADeepCopyStoppedBeforeItsAnswerLeavesNoneOfIt) {
  Session made;
  DeepCopyRun run;
  ASSERT_NO_FATAL_FAILURE(run.set_up(made));
  for (std::string_view point : {kStopMidCopy, kStopBeforeCommit}) {
    SCOPED_TRACE(std::string(point));
    Session s;
    fs::copy(made.data_home(), s.data_home(), fs::copy_options::recursive);
    {
      auto p = s.start({"KW_STOP_AT=" + std::string(point)});
      ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(DeepCopyRun::kKey))));
      auto a = p->call("deep_copy_resource", run.request("copy"));
      EXPECT_FALSE(a) << "the stop point was never reached: " << json::to_text(*a);
      EXPECT_EQ(p->finish(), -1);
    }
    auto [copied, source] = run.rows_after_restart(s, "copy");
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(source, DeepCopyRun::kCopyRows);
    // What the copy wrote was set aside, not deleted.
    EXPECT_TRUE(fs::exists(s.profile(DeepCopyRun::kKey) / ".orphans"));
  }
}

// Kills at random moments of a deep copy, from its start to a little after
// its answer: once the program started again, each copy is there whole or
// not at all.
TEST(CrashConsistency, KillsDuringADeepCopyLeaveNoneOfItOrAll) {
  int kills = 8;
  if (const char* env = std::getenv("KW_CRASH_KILLS")) kills = std::max(1, std::atoi(env));
  Session s;
  DeepCopyRun run;
  ASSERT_NO_FATAL_FAILURE(run.set_up(s));
  auto copy = [&](const std::string& name, std::optional<Clock::duration> kill_after) {
    return run_or_kill(s, DeepCopyRun::kKey, "deep_copy_resource", run.request(name), kill_after);
  };
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(copy("whole", std::nullopt)).count() * 6 / 5 + 1;
  EXPECT_EQ(run.rows_after_restart(s, "whole").first, DeepCopyRun::kCopyRows);
  std::mt19937 rng(std::random_device{}());
  int none = 0, all = 0;
  for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
    std::string name = "copy" + std::to_string(k);
    copy(name, std::chrono::microseconds(rng() % span));
    auto [copied, source] = run.rows_after_restart(s, name);
    EXPECT_TRUE(copied == 0 || copied == DeepCopyRun::kCopyRows) << name << ": " << copied << " rows";
    EXPECT_EQ(source, DeepCopyRun::kCopyRows);
    (copied == 0 ? none : all) += 1;
  }
  std::cout << "[ deep copy kills ] " << none << " left nothing, " << all << " the whole copy (copy " << span / 1000
            << " ms)\n";
}

// Stop points between a commit and the rewrite of its manifests ------------

// The first manifest that does not say what its row says (where it is, its
// name, kind and tags; size and time are the row's alone), or stored file
// that does not lie where its manifest puts it; nothing when all do.
std::optional<std::string> first_stale_manifest(const fs::path& profile) {
  Index index(profile / "index.sqlite");
  auto rows = index.rows("SELECT id FROM resources", 1);
  if (rows.size() < 20) return "only " + std::to_string(rows.size()) + " rows";
  for (const auto& r : rows) {
    auto row = store::read_resource_manifest(index.db(), r[0]);
    if (!row) return "no row " + r[0];
    fs::path ws = profile / "workspaces" / row->manifest.workspace_id;
    std::string text;
    if (read_regular_file(ws / row->manifest_path, text)) return "no manifest " + row->manifest_path;
    auto held = json::parse(text);
    auto expected = json::parse(store::manifest_text(row->manifest));
    for (const char* key : {"id", "workspace_id", "parent_id", "kind", "resource_kind", "name", "rel_path",
                            "storage_path", "tags"}) {
      if (!held || !held->get(key) || !(*held->get(key) == *expected->get(key)))
        return std::string(key) + " in the manifest of " + row->manifest.rel_path + ": " + text;
    }
    if (row->manifest.storage_path && !fs::exists(ws / *row->manifest.storage_path))
      return "no stored file at " + *row->manifest.storage_path;
  }
  return std::nullopt;
}

TEST(StopPoints, EveryManifestDescribesItsRowOnceTheProgramStartedAgain) {
  constexpr const char* kKey = "user-stop";
  // One profile made once and copied for every case: workspaces A and B,
  // "src" with 24 files and an empty "dst" in A.
  Session made;
  std::string a, b, src, dst, file;
  {
    auto p = made.start();
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    for (std::string* id : {&a, &b}) {
      auto w = p->call("create_workspace", R"({"params":{"name":"W"}})");
      ASSERT_TRUE(ok_of(w)) << err_of(w);
      *id = ok_of(w)->get("id")->as_string();
    }
    ASSERT_TRUE(ok_of(p->call("import_resources", import_args(a, "src", 24, 16))));
    auto d = p->call("create_resource", R"({"params":{"workspaceId":")" + a + R"(","name":"dst","type":"folder"}})");
    ASSERT_TRUE(ok_of(d)) << err_of(d);
    dst = ok_of(d)->get("id")->as_string();
    ASSERT_EQ(p->finish(), 0);
    Index index(made.profile(kKey) / "index.sqlite");
    src = index.text("SELECT id FROM resources WHERE name = 'src'");
    file = index.text("SELECT id FROM resources WHERE name = 'f3.txt'");
  }
  auto params = [](const std::string& fields) { return R"({"params":{)" + fields + "}}"; };
  struct Command {
    const char* name;
    const char* cmd;
    std::string args;
  } commands[] = {
      {"move in one workspace", "move_resource",
       params(R"("resourceId":")" + src + R"(","targetWorkspaceId":")" + a + R"(","targetParentId":")" + dst + "\"")},
      {"move across workspaces", "move_resource",
       params(R"("resourceId":")" + src + R"(","targetWorkspaceId":")" + b + "\"")},
      {"folder rename", "update_resource",
       params(R"("workspaceId":")" + a + R"(","resourceId":")" + src + R"(","name":"renamed")")},
      {"file rename", "update_resource",
       params(R"("workspaceId":")" + a + R"(","resourceId":")" + file + R"(","name":"g3.txt")")},
  };
  for (const auto& c : commands) {
    for (std::string_view point : {kStopAfterCommit, kStopBeforeManifests, kStopMidManifests}) {
      SCOPED_TRACE(std::string(c.name) + " stopped at " + std::string(point));
      Session s;
      fs::copy(made.data_home(), s.data_home(), fs::copy_options::recursive);
      {
        auto p = s.start({"KW_STOP_AT=" + std::string(point)});
        ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
        auto a2 = p->call(c.cmd, c.args);
        EXPECT_FALSE(a2) << "the stop point was never reached: " << json::to_text(*a2);
        EXPECT_EQ(p->finish(), -1);
      }
      // Started again, the program repairs them in the background: the
      // test waits for the repair (up to a minute), then ends the program
      // and looks again.
      {
        auto p = s.start();
        ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
        auto deadline = Clock::now() + std::chrono::minutes(1);
        while (first_stale_manifest(s.profile(kKey)) && Clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(p->finish(), 0);
      }
      EXPECT_EQ(first_stale_manifest(s.profile(kKey)), std::nullopt);
    }
  }
}

// Signs the program in to the profile `key` and creates a workspace there;
// answers its id.
std::string sign_in_with_workspace(HeadlessProcess& p, const std::string& key) {
  auto a = p.call("switch_data_profile", switch_args(key));
  EXPECT_TRUE(ok_of(a)) << err_of(a);
  auto w = p.call("create_workspace", R"({"params":{"name":"W"}})");
  EXPECT_TRUE(ok_of(w)) << err_of(w);
  return ok_of(w) ? ok_of(w)->get("id")->as_string() : "";
}

// A restore killed after its row took the backup's size and time, before
// the backup's copy replaced the stored file: once the program started
// again and its collection ran, the row and the stored file agree.
TEST(StopPoints, ARestoredFileAndItsRowAgreeOnceTheProgramStartedAgain) {
  constexpr const char* kKey = "user-restore";
  Session s;
  std::string ws, id;
  {
    auto p = s.start();
    ws = sign_in_with_workspace(*p, kKey);
    ASSERT_TRUE(ok_of(p->call("import_resources", import_args(ws, "src", 1, 100))));
    ASSERT_EQ(p->finish(), 0);
    id = Index(s.profile(kKey) / "index.sqlite").text("SELECT id FROM resources WHERE name = 'f0.txt'");
    ASSERT_FALSE(id.empty());
  }
  fs::path blob = s.profile(kKey) / "workspaces" / ws / ".torva" / "blobs" / id;
  const std::string backup(300, 'b');
  ASSERT_TRUE(store::write_file(blob / "f0.bak-1.txt", std::string_view(backup)) == std::error_code());
  {
    auto p = s.start({"KW_STOP_AT=" + std::string(kStopAfterCommit)});
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    auto a = p->call("recovery_restore_backup", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                    R"(","backupFileName":"f0.bak-1.txt"}})");
    EXPECT_FALSE(a) << "the stop point was never reached: " << json::to_text(*a);
    EXPECT_EQ(p->finish(), -1);
  }
  CollectionRuns runs;
  runs.run_until_collected(s, kKey);
  int64_t row_size = Index(s.profile(kKey) / "index.sqlite").count("SELECT size_bytes FROM resources WHERE id = ?1", {id});
  std::error_code ec;
  EXPECT_EQ(row_size, static_cast<int64_t>(fs::file_size(blob / "f0.txt", ec)));
  std::string stored;
  EXPECT_FALSE(read_regular_file(blob / "f0.txt", stored));
  EXPECT_EQ(stored, backup);
  for (const auto& entry : fs::directory_iterator(blob))
    EXPECT_FALSE(store::is_temp_file_name(entry.path().filename().string())) << entry.path();
}

// Office work stopped at its moments -----------------------------------------

// A document's folder after the program started again: the document and
// every copy beside it (backups, pre-restore snapshots) one of the `whole`
// texts, the row's size the document's, and nothing else there: no copy cut
// short, no temporary file, no office tool's replacement.
void check_office_folder(const fs::path& profile, const std::string& ws, const std::string& id,
                         const std::set<std::string>& whole) {
  Index index(profile / "index.sqlite");
  std::string name = index.text("SELECT name FROM resources WHERE id = ?1", {id});
  fs::path folder = profile / "workspaces" / ws / ".torva/blobs" / id;
  std::string stored;
  ASSERT_FALSE(read_regular_file(folder / name, stored)) << "no stored file " << name;
  EXPECT_TRUE(whole.count(stored)) << "the document holds " << stored.size() << " bytes";
  EXPECT_EQ(index.count("SELECT size_bytes FROM resources WHERE id = ?1", {id}), static_cast<int64_t>(stored.size()));
  std::string stem = fs::path(name).stem().string();
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string file = entry.path().filename().string();
    if (file == name) continue;
    bool copy = file.starts_with(stem + ".bak-") || file.starts_with(stem + ".pre-restore-");
    EXPECT_TRUE(copy && !store::is_temp_file_name(file)) << "left behind: " << file;
    std::string text;
    EXPECT_FALSE(read_regular_file(entry.path(), text)) << file;
    EXPECT_TRUE(whole.count(text)) << file << " holds " << text.size() << " bytes";
  }
}

TEST(StopPoints, OfficeWorkKilledAtEachMomentLeavesWholeDocumentsOnceStartedAgain) {
  constexpr const char* kKey = "user-office";
  // The stand-in tool finds one paragraph and changes the document as the
  // real one does: a replacement written beside it, renamed over it.
  office::testing::FakeDocWright tool;
  tool.reply("query", R"({"data":{"results":[{"path":"/body/p[1]","text":"omega"}]}})");
  tool.reply("batch", R"({"success":true,"data":{"results":[{"success":true}]}})");
  const std::string replacement = R"(t="$(dirname "$2")/.$(basename "$2"):docwright-Ab12Cd")";
  const std::string replaces = replacement + "\ncp \"$2\" \"$t\"\nprintf ' changed' >> \"$t\"\nmv \"$t\" \"$2\"\n";
  // The program killed while the tool writes its replacement: the tool goes
  // with it (it dies with its parent), its file half written.
  const std::string killed_mid_run = replacement + "\nprintf torn > \"$t\"\nkill -9 $PPID\nsleep 10\n";

  // One profile made once and copied for every case: doc.docx with one
  // backup of other content.
  const size_t kSize = 6000;
  std::string original;
  for (size_t i = 0; i < kSize; ++i) original += static_cast<char>('a' + i % 26);
  const std::string backup(300, 'b');
  Session made;
  std::string ws, id;
  {
    auto p = made.start();
    ws = sign_in_with_workspace(*p, kKey);
    auto imported = p->call("import_resources", R"({"params":{"workspaceId":")" + ws +
                                                    R"(","files":[{"fileName":"doc.docx","size":)" +
                                                    std::to_string(kSize) + R"(,"bytes":)" + bytes_json(kSize, 0) + "}]}}");
    ASSERT_TRUE(ok_of(imported)) << err_of(imported);
    id = ok_of(imported)->as_array()[0].get("id")->as_string();
    ASSERT_EQ(p->finish(), 0);
  }
  fs::path blob = made.profile(kKey) / "workspaces" / ws / ".torva/blobs" / id;
  ASSERT_EQ(read_file(blob / "doc.docx"), original);
  ASSERT_FALSE(store::write_file(blob / "doc.bak-1.docx", std::string_view(backup)));

  std::string target = R"("workspaceId":")" + ws + R"(","resourceId":")" + id + "\"";
  std::string format = R"({"params":{)" + target + R"(,"findText":"omega","fontSize":14}})";
  std::string edit = "{" + target + R"(,"operation":"find_replace","findText":"omega","replaceText":"alpha"})";
  struct Case {
    const char* name;
    const char* cmd;
    std::string args;
    std::string_view stop;  // none: the tool kills the program
    const std::string& tool_run;
  } cases[] = {
      {"format: its backup copied, not yet in place", "format_office_document", format, kStopCopyUnplaced, replaces},
      {"edit: the tool's run", "edit_office_document", edit, "", killed_mid_run},
      {"edit: the document changed, its row not yet", "edit_office_document", edit, kStopBeforeRowUpdate, replaces},
      {"format: the document changed, its row not yet", "format_office_document", format, kStopBeforeRowUpdate,
       replaces},
      {"restore: its snapshot copied, not yet in place", "recovery_restore_backup",
       R"({"params":{)" + target + R"(,"backupFileName":"doc.bak-1.docx"}})", kStopCopyUnplaced, replaces},
      {"create: the file written, its row not yet", "create_office_from_markdown",
       R"({"params":{"workspaceId":")" + ws + R"(","fileName":"new.docx","markdown":"# New\n\ntext","format":"docx"}})",
       kStopBeforeCommit, replaces},
  };
  const std::set<std::string> whole = {original, original + " changed", backup};
  CollectionRuns collection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    fs::copy(made.data_home(), s.data_home(), fs::copy_options::recursive);
    tool.script("batch", c.tool_run);
    {
      std::vector<std::string> env = {"DOCWRIGHT_BIN=" + tool.exe().string()};
      if (!c.stop.empty()) env.push_back("KW_STOP_AT=" + std::string(c.stop));
      auto p = s.start(env);
      ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
      auto a = p->call(c.cmd, c.args);
      EXPECT_FALSE(a) << "the program was not killed: " << json::to_text(*a);
      EXPECT_EQ(p->finish(), -1);
    }
    collection.run_until_collected(s, kKey);
    check_profile(s.profile(kKey), c.name);
    check_office_folder(s.profile(kKey), ws, id, whole);
    EXPECT_EQ(Index(s.profile(kKey) / "index.sqlite").count("SELECT COUNT(*) FROM resources WHERE name = 'new.docx'"),
              0);
  }
}

// Names a person may give that look like the program's temporary files.
// After a kill and a restart whose collection ran, each stored file is there
// with its text, however it got its name (an import of bytes or of a folder
// from disk, a create and a write, a rename); what the program itself left
// (temporary files under names no stored file can have) is gone.
TEST(StopPoints, StoredFilesNamedLikeLeftoversOutliveAKillAndWhatTheProgramLeftGoes) {
  constexpr const char* kKey = "user-names";
  const std::vector<std::string> names = {"会议纪要.md.kw-tmp-v2", "plan.kw-tmp-2.md", ".budget.xlsx.docwright-2024Q1",
                                          "a.md.kw-tmp-old", ".n.md.docwright-Xq7Ab2", "x.md:kw-tmp--u1"};
  Session s;
  fs::path from_disk = s.dir.path() / "from-disk";
  fs::create_directories(from_disk / "sub");
  for (const auto& name : names) ASSERT_EQ(store::write_file(from_disk / "sub" / name, "disk " + name), std::error_code());
  struct Stored {
    std::string id, how, text;
  };
  std::vector<Stored> stored;
  std::string ws;
  {
    auto p = s.start();
    ws = sign_in_with_workspace(*p, kKey);
    auto remember = [&](const json::Value& node, const std::string& how, const std::string& text) {
      stored.push_back({node.get("id")->as_string(), how + " " + node.get("name")->as_string(), text});
    };
    for (const auto& name : names) {
      std::string text = "bytes " + name;
      std::string bytes;
      for (unsigned char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
      auto a = p->call("import_resources", R"({"params":{"workspaceId":")" + ws + R"(","files":[{"fileName":)" +
                                               json_string(name) + R"(,"size":)" + std::to_string(text.size()) +
                                               R"(,"bytes":[)" + bytes + "]}]}}");
      ASSERT_TRUE(ok_of(a)) << err_of(a);
      remember(ok_of(a)->as_array().at(0), "import", text);

      auto created = p->call("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","name":)" +
                                                    json_string(name + " w") + R"(,"type":"file"}})");
      ASSERT_TRUE(ok_of(created)) << err_of(created);
      std::string id = ok_of(created)->get("id")->as_string();
      auto written = p->call("write_resource_text", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                        R"(","content":)" + json_string("written " + name) + "}");
      ASSERT_TRUE(ok_of(written)) << err_of(written);
      auto renamed = p->call("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                    R"(","name":)" + json_string(name) + "}}");
      ASSERT_TRUE(ok_of(renamed)) << err_of(renamed);
      remember(*ok_of(renamed), "create, write and rename", "written " + name);
    }
    auto a = p->call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" +
                                                    json_string((from_disk / "sub").string()) + "]}");
    ASSERT_TRUE(ok_of(a)) << err_of(a);
    Index index(s.profile(kKey) / "index.sqlite");
    for (const auto& name : names) {
      std::string id = index.text("SELECT id FROM resources WHERE name = ?1 AND parent_id IS NOT NULL", {name});
      ASSERT_FALSE(id.empty()) << name;
      stored.push_back({id, "folder from disk " + name, "disk " + name});
    }
    p->kill9();
  }
  // What a write cut short leaves, under the names the program gives its
  // temporary files, beside the first stored file.
  fs::path blob = s.profile(kKey) / "workspaces" / ws / ".torva/blobs" / stored.front().id;
  const std::vector<std::string> leftovers = {names.front() + std::string(store::kTempMarker) + "-0f3c",
                                              "." + names.front() + ":docwright-Ab12Cd"};
  for (const auto& name : leftovers) ASSERT_EQ(store::write_file(blob / name, "torn"), std::error_code());

  CollectionRuns collection;
  collection.run_until_collected(s, kKey);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(blob / name)) << name;
  auto p = s.start();
  ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
  for (const auto& f : stored) {
    auto a = p->call("read_resource_text", R"({"workspaceId":")" + ws + R"(","resourceId":")" + f.id + "\"}");
    ASSERT_TRUE(ok_of(a)) << f.how << ": " << err_of(a);
    EXPECT_EQ(ok_of(a)->as_string(), f.text) << f.how;
  }
  EXPECT_EQ(p->finish(), 0);
  EXPECT_FALSE(fs::exists(s.profile(kKey) / ".orphans")) << "something was set aside";
}

// Waits, without a time that decides anything, for a file another process
// makes; false after two minutes.
bool wait_for_file(const fs::path& file) {
  auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!fs::exists(file)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An office edit whose tool still runs when the person switches to another
// profile: the first profile is not stamped clean while the edit runs, the
// edit's row is stamped in the profile it began in, and a kill meanwhile
// leaves neither the tool's file nor a row that disagrees with its document
// once the first profile is opened again.
TEST(StopPoints, AnEditRacingAProfileSwitchFinishesInTheProfileItBeganIn) {
  constexpr const char* kKey = "user-office-a";
  office::testing::FakeDocWright tool;
  tool.reply("query", R"({"data":{"results":[{"path":"/body/p[1]","text":"omega"}]}})");
  tool.reply("batch", R"({"success":true,"data":{"results":[{"success":true}]}})");
  // The tool starts its replacement, says so, and finishes it once told to.
  tool.script("batch", R"(t="$(dirname "$2")/.$(basename "$2"):docwright-Ab12Cd"
printf half > "$t"
: > "$d/started"
while [ ! -e "$d/go" ]; do sleep 0.05; done
cp "$2" "$t"
printf ' changed' >> "$t"
mv "$t" "$2"
)");
  const size_t kSize = 6000;
  std::string original;
  for (size_t i = 0; i < kSize; ++i) original += static_cast<char>('a' + i % 26);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed while the tool runs" : "the edit ends after the switch");
    fs::remove(tool.dir() / "started");
    fs::remove(tool.dir() / "go");
    Session s;
    auto p = s.start({"DOCWRIGHT_BIN=" + tool.exe().string()});
    std::string ws = sign_in_with_workspace(*p, kKey);
    auto imported = p->call("import_resources", R"({"params":{"workspaceId":")" + ws +
                                                    R"(","files":[{"fileName":"doc.docx","size":)" +
                                                    std::to_string(kSize) + R"(,"bytes":)" + bytes_json(kSize, 0) + "}]}}");
    ASSERT_TRUE(ok_of(imported)) << err_of(imported);
    std::string id = ok_of(imported)->as_array()[0].get("id")->as_string();
    int edit = p->send("edit_office_document", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                   R"(","operation":"find_replace","findText":"omega","replaceText":"alpha"})");
    ASSERT_TRUE(wait_for_file(tool.dir() / "started"));
    auto switched = p->call("switch_data_profile", switch_args("user-office-b"));
    ASSERT_TRUE(ok_of(switched)) << err_of(switched);
    EXPECT_FALSE(fs::exists(s.profile(kKey) / db::kClosedStampFile)) << "stamped clean while its edit runs";
    if (killed) {
      p->kill9();
      CollectionRuns collection;
      collection.run_until_collected(s, kKey);
    } else {
      ASSERT_FALSE(store::write_file(tool.dir() / "go", std::string_view("go")));
      auto a = p->await(edit);
      ASSERT_TRUE(ok_of(a)) << err_of(a);
      EXPECT_TRUE(ok_of(a)->get("ok")->as_bool()) << json::to_text(*a);
      EXPECT_EQ(p->finish(), 0);
      // Stamped once the edit ended: the next open trusts it.
      EXPECT_TRUE(fs::exists(s.profile(kKey) / db::kClosedStampFile));
      fs::path doc = s.profile(kKey) / "workspaces" / ws / ".torva/blobs" / id / "doc.docx";
      EXPECT_EQ(read_file(doc), original + " changed");
    }
    check_office_folder(s.profile(kKey), ws, id, {original, original + " changed"});
  }
}

// The last transactions of a session lost (as a power cut leaves an index
// committed at synchronous = NORMAL): the index as it was before an import
// and a new workspace, their files and manifests on disk. The next start
// puts the files, their folder and the workspace back from their manifests,
// each with its text, and sets nothing aside.
// An import killed once its files and manifests are all written, before
// its commit, was never answered: after the restart none of it is listed,
// not even the files whose manifests are whole, and its files are set aside.
TEST(StopPoints, AnImportKilledBeforeItsCommitLeavesNoneOfItOnceStartedAgain) {
  constexpr const char* kKey = "user-unanswered";
  Session s;
  std::string ws;
  {
    auto p = s.start();
    ws = sign_in_with_workspace(*p, kKey);
    ASSERT_EQ(p->finish(), 0);
  }
  {
    auto p = s.start({"KW_STOP_AT=" + std::string(kStopBeforeCommit)});
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    auto a = p->call("import_resources", import_args(ws, "上传/データ", 300, 20));
    EXPECT_FALSE(a) << "the stop point was never reached: " << json::to_text(*a);
    EXPECT_EQ(p->finish(), -1);
  }
  fs::path profile = s.profile(kKey);
  ASSERT_TRUE(fs::exists(profile / "workspaces" / ws / ".torva/manifests/resources"));
  CollectionRuns collection;
  collection.run_until_collected(s, kKey);
  check_profile(profile, "after the restart");
  EXPECT_EQ(Index(profile / "index.sqlite").count("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1", {ws}), 0);
  EXPECT_TRUE(fs::exists(profile / ".orphans")) << "the import's files were not set aside";
  EXPECT_FALSE(fs::exists(profile / "workspaces" / ws / ".torva/blobs") &&
               !fs::is_empty(profile / "workspaces" / ws / ".torva/blobs"));
}

TEST(StopPoints, FilesOfLostTransactionsArePutBackFromTheirManifests) {
  constexpr const char* kKey = "user-lost";
  Session s;
  fs::path profile = s.profile(kKey);
  fs::path before = s.dir.path() / "index-before";
  std::string ws;
  {
    auto p = s.start();
    ws = sign_in_with_workspace(*p, kKey);
    ASSERT_EQ(p->finish(), 0);
    fs::create_directories(before);
    // The program may end with part of its index still in the log; the
    // snapshot is the index as a reader sees it, log included.
    ASSERT_TRUE(Index(profile / "index.sqlite").db().execute_batch("VACUUM INTO '" + (before / "index.sqlite").string() + "'"));
  }
  std::string other;
  {
    auto p = s.start();
    ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
    auto imported = p->call("import_resources", import_args(ws, "kept", 3, 40));
    ASSERT_TRUE(ok_of(imported)) << err_of(imported);
    auto w = p->call("create_workspace", R"({"params":{"name":"新的空间"}})");
    ASSERT_TRUE(ok_of(w)) << err_of(w);
    other = ok_of(w)->get("id")->as_string();
    imported = p->call("import_resources", import_args(other, "there", 2, 30));
    ASSERT_TRUE(ok_of(imported)) << err_of(imported);
    ASSERT_EQ(p->finish(), 0);
  }
  for (const char* name : {"index.sqlite-wal", "index.sqlite-shm", db::kClosedStampFile.data()}) fs::remove(profile / name);
  fs::copy_file(before / "index.sqlite", profile / "index.sqlite", fs::copy_options::overwrite_existing);
  ASSERT_EQ(Index(profile / "index.sqlite").count("SELECT COUNT(*) FROM resources WHERE name LIKE 'f%.txt'"), 0);

  CollectionRuns collection;
  collection.run_until_collected(s, kKey);
  check_profile(profile, "after the restart");
  EXPECT_FALSE(fs::exists(profile / ".orphans")) << "something was set aside";
  Index index(profile / "index.sqlite");
  EXPECT_EQ(index.text("SELECT name FROM workspaces WHERE id = ?1", {other}), "新的空间");
  auto p = s.start();
  ASSERT_TRUE(ok_of(p->call("switch_data_profile", switch_args(kKey))));
  struct Expected {
    std::string workspace, folder;
    int files;
    size_t size;
  };
  for (const auto& e : {Expected{ws, "kept", 3, 40}, Expected{other, "there", 2, 30}}) {
    for (int i = 0; i < e.files; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      std::string id = index.text("SELECT id FROM resources WHERE workspace_id = ?1 AND rel_path = ?2",
                                  {e.workspace, e.folder + "/" + name});
      ASSERT_FALSE(id.empty()) << e.folder << "/" << name;
      auto a = p->call("read_resource_text", R"({"workspaceId":")" + e.workspace + R"(","resourceId":")" + id + "\"}");
      ASSERT_TRUE(ok_of(a)) << err_of(a);
      std::string text;
      for (size_t k = 0; k < e.size; ++k) text += static_cast<char>(97 + (i + k) % 26);
      EXPECT_EQ(ok_of(a)->as_string(), text) << e.folder << "/" << name;
    }
    // The folder came back too, its files below it.
    EXPECT_EQ(index.count("SELECT child_count FROM resources WHERE workspace_id = ?1 AND rel_path = ?2 AND kind = 'folder'",
                          {e.workspace, e.folder}),
              e.files);
  }
  EXPECT_EQ(p->finish(), 0);
}

}  // namespace
}  // namespace kw::test
