// A disk filled to its last byte: a person can still free space from inside
// the program. The program runs in a mount namespace of its own with its
// data folder on a small memory file system (skipped where the test may
// not mount one).
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "store/files.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using kw::testing::HeadlessProcess;
using kw::testing::TempDir;

const json::Value* ok_of(const std::optional<json::Value>& a) { return a ? a->get("ok") : nullptr; }
std::string err_of(const std::optional<json::Value>& a) {
  const json::Value* e = a ? a->get("err") : nullptr;
  return e && e->is_string() ? e->as_string() : (a ? json::to_text(*a) : "<no answer>");
}

bool can_mount_in_a_namespace(const fs::path& at) {
  std::string probe = "unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs \"" + at.string() + "\"' 2>/dev/null";
  int status = std::system(probe.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FullDisk, ADeleteGoesThroughWithNoByteFree) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  if (!can_mount_in_a_namespace(data)) GTEST_SKIP() << "no mount namespace with a memory file system here";
  // The program's data folder on a 48 MiB file system of its own.
  fs::path wrapper = dir.path() / "on-a-small-disk";
  ASSERT_FALSE(store::write_file(wrapper, "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs -o size=48m tmpfs \"$XDG_DATA_HOME\" "
                                          "&& exec \"$0\" \"$1\"' " KW_KESTRELWIN_PATH " \"$1\"\n"));
  fs::permissions(wrapper, fs::perms::owner_all);
  // Files to import from outside the small disk, one of each size.
  const std::vector<size_t> sizes = {4 << 20, 256 << 10, 16 << 10, 1};
  for (size_t size : sizes)
    ASSERT_FALSE(store::write_file(dir.path() / ("fill-" + std::to_string(size)), std::string(size, 'x')));

  HeadlessProcess p(wrapper.string(), data, dir.path() / "stderr.txt",
                    {"KESTRELWIN_PLATFORM_BASE=https://platform.invalid"});
  ASSERT_TRUE(ok_of(p.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})")));
  auto w = p.call("create_workspace", R"({"params":{"name":"W"}})");
  ASSERT_TRUE(ok_of(w)) << err_of(w);
  std::string ws = ok_of(w)->get("id")->as_string();
  // Largest first, until even a one-byte file no longer fits.
  std::vector<std::string> stored;
  for (size_t size : sizes) {
    std::string path = json::to_text(json::Value((dir.path() / ("fill-" + std::to_string(size))).string()));
    for (int round = 0; round < 100; ++round) {
      auto a = p.call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" + path + "]}");
      ASSERT_TRUE(a) << "no answer";
      const json::Value* nodes = ok_of(a);
      if (!nodes || nodes->as_array().empty()) break;
      stored.push_back(nodes->as_array()[0].get("id")->as_string());
    }
  }
  ASSERT_FALSE(stored.empty());
  // Nothing fits any more: even a new folder is refused.
  auto full = p.call("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","name":"one more","type":"folder"}})");
  ASSERT_FALSE(ok_of(full)) << "the disk still had room";

  auto deleted = p.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + stored.front() + R"("]})");
  ASSERT_TRUE(ok_of(deleted)) << err_of(deleted);
  EXPECT_EQ(ok_of(deleted)->as_int(), 1);
  // The space the delete freed is the person's: what failed before goes through.
  auto after = p.call("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","name":"one more","type":"folder"}})");
  EXPECT_TRUE(ok_of(after)) << err_of(after);
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace kw::test
