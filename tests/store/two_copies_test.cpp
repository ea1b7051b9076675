// Two copies of the program on one data folder: a profile is worked on by
// one copy at a time. The second copy asking for a profile the first has
// open is told so plainly and changes nothing, so neither its answers nor
// its start-up upkeep ever meet the first copy's work.
#include <gtest/gtest.h>

#include "index/profile_lock.h"
#include "json/writer.h"
#include "sqlite/connection.h"
#include "store/files.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using kw::testing::HeadlessProcess;
using kw::testing::TempDir;

struct DataFolder {
  TempDir dir;
  int started = 0;
  fs::path data_home() const { return dir.path() / "data"; }
  fs::path profile(const std::string& key) const { return data_home() / "com.torva.explorer/profiles" / key; }
  std::unique_ptr<HeadlessProcess> start() {
    return std::make_unique<HeadlessProcess>(KW_KESTRELWIN_PATH, data_home(),
                                             dir.path() / ("stderr-" + std::to_string(++started) + ".txt"),
                                             std::vector<std::string>{"KESTRELWIN_PLATFORM_BASE=https://platform.invalid"});
  }
};

std::string switch_args(const std::string& key) { return R"({"req":{"profileKey":")" + key + R"("}})"; }
const json::Value* ok_of(const std::optional<json::Value>& a) { return a ? a->get("ok") : nullptr; }
std::string err_of(const std::optional<json::Value>& a) {
  const json::Value* e = a ? a->get("err") : nullptr;
  return e && e->is_string() ? e->as_string() : (a ? json::to_text(*a) : "<no answer>");
}
std::string active_of(HeadlessProcess& p) {
  auto a = p.call("get_active_profile", "{}");
  return ok_of(a) ? json::to_text(*ok_of(a)) : err_of(a);
}

// An import of `files` small files into the folder `folder` of `ws`.
std::string import_args(const std::string& ws, const std::string& folder, int files) {
  std::string list;
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    list += std::string(list.empty() ? "" : ",") + R"({"fileName":")" + name + R"(","relativePath":")" + folder +
            "/" + name + R"(","size":3,"bytes":[97,98,99]})";
  }
  return R"({"params":{"workspaceId":")" + ws + R"(","files":[)" + list + "]}}";
}

TEST(TwoCopies, TheSecondIsToldTheProfileIsOpenInTheFirstAndChangesNothing) {
  DataFolder data;
  auto first = data.start();
  auto second = data.start();
  ASSERT_TRUE(ok_of(first->call("switch_data_profile", switch_args("user-1"))));
  auto w = first->call("create_workspace", R"({"params":{"name":"W"}})");
  ASSERT_TRUE(ok_of(w)) << err_of(w);
  std::string ws = ok_of(w)->get("id")->as_string();
  auto file = first->call("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","name":"rw1.md","type":"file"}})");
  ASSERT_TRUE(ok_of(file)) << err_of(file);
  std::string id = ok_of(file)->get("id")->as_string();

  auto refused = second->call("switch_data_profile", switch_args("user-1"));
  EXPECT_EQ(err_of(refused), std::string(db::kProfileOpenElsewhere));
  EXPECT_EQ(active_of(*second), R"({"profileKey":null})");
  // A refused switch leaves the profile the second copy had open.
  ASSERT_TRUE(ok_of(second->call("switch_data_profile", switch_args("user-2"))));
  EXPECT_EQ(err_of(second->call("switch_data_profile", switch_args("user-1"))), std::string(db::kProfileOpenElsewhere));
  EXPECT_EQ(active_of(*second), R"({"profileKey":"user-2"})");

  // The races of two copies on one file: only the copy that has the
  // profile changes it; the other's answers change nothing.
  std::string write = R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + R"(","content":"from the first"})";
  int a = first->send("write_resource_text", write);
  int b = second->send("write_resource_text", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                   R"(","content":"from the second"})");
  EXPECT_TRUE(ok_of(first->await(a)));
  EXPECT_FALSE(ok_of(second->await(b)));
  int renamed = first->send("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                   R"(","name":"rw2.md"}})");
  int deleted = second->send("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + id + R"("]})");
  EXPECT_TRUE(ok_of(first->await(renamed)));
  auto none = second->await(deleted);
  EXPECT_TRUE(!ok_of(none) || ok_of(none)->as_int() == 0) << json::to_text(*none);
  auto read = first->call("read_resource_text", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + "\"}");
  ASSERT_TRUE(ok_of(read)) << err_of(read);
  EXPECT_EQ(ok_of(read)->as_string(), "from the first");

  // Once the first lets the profile go, the second may have it.
  ASSERT_TRUE(ok_of(first->call("unload_data_profile", "{}")));
  ASSERT_TRUE(ok_of(second->call("switch_data_profile", switch_args("user-1"))));
  EXPECT_EQ(err_of(first->call("switch_data_profile", switch_args("user-1"))), std::string(db::kProfileOpenElsewhere));
  EXPECT_EQ(second->finish(), 0);
  ASSERT_TRUE(ok_of(first->call("switch_data_profile", switch_args("user-1"))));
  EXPECT_EQ(first->finish(), 0);
}

// The second copy starts, and asks for the profile, while the first imports
// into it: its start-up upkeep never runs there, so nothing the first
// writes is set aside, and every file the first answered for has its row.
TEST(TwoCopies, ASecondCopysStartNeverSetsAsideWhatTheFirstWrites) {
  constexpr int kFiles = 400;
  DataFolder data;
  auto first = data.start();
  ASSERT_TRUE(ok_of(first->call("switch_data_profile", switch_args("user-1"))));
  auto w = first->call("create_workspace", R"({"params":{"name":"W"}})");
  ASSERT_TRUE(ok_of(w)) << err_of(w);
  std::string ws = ok_of(w)->get("id")->as_string();
  std::vector<int> imports;
  for (int round = 0; round < 4; ++round)
    imports.push_back(first->send("import_resources", import_args(ws, "batch" + std::to_string(round), kFiles)));
  for (int round = 0; round < 3; ++round) {
    auto second = data.start();
    EXPECT_EQ(err_of(second->call("switch_data_profile", switch_args("user-1"))),
              std::string(db::kProfileOpenElsewhere));
    EXPECT_EQ(second->finish(), 0);
  }
  for (int id : imports) {
    auto a = first->await(id);
    EXPECT_TRUE(ok_of(a)) << err_of(a);
  }
  EXPECT_EQ(first->finish(), 0);
  EXPECT_FALSE(fs::exists(data.profile("user-1") / ".orphans")) << "the second copy set something aside";
  auto index = sqlite::Connection::open((data.profile("user-1") / "index.sqlite").string());
  ASSERT_TRUE(index.ok());
  auto files = (*index)->query_int("SELECT COUNT(*) FROM resources WHERE kind = 'file' AND name LIKE 'f%.txt'");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->value_or(0), 4 * kFiles);
}

}  // namespace
}  // namespace kw::test
