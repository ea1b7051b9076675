// The store end to end through `kestrelwin --headless`: sign in to a
// profile in a temporary data folder, create a workspace, import a folder
// from disk, list, move, copy, export and delete it, and check after each
// step that the files on disk match the index.
#include <map>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "store_fixture.h"
#include "support/headless_session.h"

namespace kw::test {
namespace {

// A headless host on a data folder of its own.
class Headless : public kw::testing::HeadlessSession {
 public:
  explicit Headless(const fs::path& data_home) : HeadlessSession(KW_KESTRELWIN_PATH, data_home) {}
};

// Writing the string as a JSON value adds the quotes and escapes, so a path can be spliced into a
// request's text as it is.
std::string quoted(const std::string& s) { return json::to_text(json::Value(s)); }

// Every file node of the tree, by its path, with its stored file's content.
void collect_files(const json::Value& nodes, const fs::path& ws_dir, std::map<std::string, std::string>& out) {
  for (const auto& n : nodes.as_array()) {
    // Folders add no entry of their own, so an empty folder does not show in the map.
    if (str(n, "type") == "folder") {
      collect_files(*n.get("children"), ws_dir, out);
      continue;
    }
    // The place on disk is built from the id and name alone, so moving a node to another folder
    // does not change where its content is looked for.
    fs::path blob = ws_dir / ".torva/blobs" / str(n, "id") / str(n, "name");
    EXPECT_TRUE(fs::exists(blob)) << blob;
    EXPECT_TRUE(fs::exists(ws_dir / ".torva/manifests/resources" / (str(n, "id") + ".json"))) << str(n, "relPath");
    out[str(n, "relPath")] = read_file(blob);
  }
}

// Asks the host for the tree afresh on each call. A workspace missing from the list gives an empty
// map, which fails against any non-empty expectation.
std::map<std::string, std::string> tree_files(Headless& h, const std::string& ws, const fs::path& ws_dir) {
  std::map<std::string, std::string> out;
  json::Value list = h.call("list_workspaces", "{}");
  for (const auto& w : list.as_array()) {
    if (str(w, "id") == ws) collect_files(*w.get("children"), ws_dir, out);
  }
  return out;
}

TEST(HeadlessStore, FolderRoundTrip) {
  TempDir tmp;
  // Three files at three depths, in the folders proj, data and deep. The counts further down rest
  // on this shape.
  write_text(tmp.path() / "src/proj/readme.md", "# 你好");
  write_text(tmp.path() / "src/proj/data/a.csv", "x,y\n1,2\n");
  write_text(tmp.path() / "src/proj/data/deep/b.txt", "b");
  fs::create_directories(tmp.path() / "out");
  Headless h(tmp.path() / "data");

  // Signing in comes first: without an open profile create_workspace is refused, as the last check
  // shows.
  auto signed_in = h.call("switch_data_profile", R"({"req":{"profileKey":"user-e2e"}})");
  EXPECT_TRUE(signed_in.get("ok")->as_bool());
  fs::path profile = tmp.path() / "data/com.torva.explorer/profiles/user-e2e";
  std::string ws = str(h.call("create_workspace", R"({"params":{"name":"E2E"}})"), "id");
  fs::path ws_dir = profile / "workspaces" / ws;
  EXPECT_TRUE(fs::exists(ws_dir / ".torva/workspace.json"));

  auto expanded = h.call("expand_paths_recursive", R"({"paths":[)" + quoted((tmp.path() / "src/proj").string()) + "]}");
  // Both lists are filled in one loop, so the n-th relative path belongs to the n-th absolute
  // path.
  std::string paths, rels;
  for (const auto& e : expanded.as_array()) {
    paths += (paths.empty() ? "" : ",") + quoted(str(e, "absPath"));
    rels += (rels.empty() ? "" : ",") + quoted(str(e, "relativePath"));
  }
  auto imported = h.call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" + paths +
                                                         R"(],"relativePaths":[)" + rels + "]}");
  // Three files go in but one node comes back, the top folder proj, whose id the later steps use.
  ASSERT_EQ(imported.as_array().size(), 1u);
  std::string proj = str(imported.as_array()[0], "id");
  std::map<std::string, std::string> expected{
      {"proj/readme.md", "# 你好"}, {"proj/data/a.csv", "x,y\n1,2\n"}, {"proj/data/deep/b.txt", "b"}};
  EXPECT_EQ(tree_files(h, ws, ws_dir), expected);

  auto page = h.call("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":")" + proj + R"(","limit":1})");
  // The total counts the direct children of proj, data and readme.md, not the one item on this
  // page nor anything deeper.
  EXPECT_EQ(page.get("total")->as_int(), 2);
  EXPECT_EQ(str(page.get("items")->as_array()[0], "name"), "data");
  // The cursor is a JSON string, so its text carries the quotes.
  EXPECT_EQ(json::to_text(*page.get("nextCursor")), "\"1\"");

  std::string dest = str(h.call("create_resource", R"({"params":{"workspaceId":")" + ws +
                                                       R"(","name":"dest","type":"folder"}})"),
                         "id");
  h.call("move_resource", R"({"params":{"resourceId":")" + proj + R"(","targetWorkspaceId":")" + ws +
                              R"(","targetParentId":")" + dest + R"("}})");
  // The copy is taken after the move, from inside dest, and names no target parent; it lands at
  // the top of the workspace.
  h.call("deep_copy_resource", R"({"params":{"resourceId":")" + proj + R"(","targetWorkspaceId":")" + ws +
                                   R"(","targetName":"proj-copy"}})");
  std::map<std::string, std::string> after;
  for (const auto& [rel, content] : expected) {
    after["dest/" + rel] = content;
    // Cutting four characters drops "proj": "proj/data/a.csv" becomes "proj-copy/data/a.csv".
    after["proj-copy" + rel.substr(4)] = content;
  }
  EXPECT_EQ(tree_files(h, ws, ws_dir), after);

  auto report = h.call("export_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + dest +
                                               R"("],"targetDir":)" + quoted((tmp.path() / "out").string()) +
                                               R"(,"conflictPolicy":"rename","emitProgress":true})");
  EXPECT_EQ(report.get("copied")->as_int(), 3);
  EXPECT_EQ(h.events.size(), 3u);
  for (const auto& [rel, content] : expected) EXPECT_EQ(read_file(tmp.path() / "out/dest" / rel), content) << rel;

  auto deleted = h.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + dest + R"("]})");
  // Seven nodes go: the folders dest, proj, data and deep, and the three files.
  EXPECT_EQ(deleted.as_int(), 7);
  std::map<std::string, std::string> copies;
  for (const auto& [rel, content] : after)
    if (rel.rfind("proj-copy", 0) == 0) copies[rel] = content;
  EXPECT_EQ(tree_files(h, ws, ws_dir), copies);
  // tree_files looks only for what the index names, so content left behind by the delete would
  // escape it. Counting the folders on disk catches that: three remain, one for each copied file.
  size_t blob_dirs = 0;
  for (auto it = fs::directory_iterator(ws_dir / ".torva/blobs"); it != fs::directory_iterator(); ++it) ++blob_dirs;
  EXPECT_EQ(blob_dirs, 3u);

  EXPECT_TRUE(h.call("delete_workspace", R"({"workspaceId":")" + ws + R"("})").is_null());
  EXPECT_FALSE(fs::exists(ws_dir));
  EXPECT_EQ(h.call("unload_data_profile", "{}").type(), json::Type::Null);
  // With the profile unloaded the call is refused, and the value compared is the refusal's
  // message.
  EXPECT_EQ(h.call("create_workspace", R"({"params":{"name":"x"}})", false).as_string(), "请先登录后再操作本地文件");
}

}  // namespace
}  // namespace kw::test
