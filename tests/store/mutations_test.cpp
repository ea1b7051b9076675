// Workspaces and resources through their commands: rows, nodes, manifests
// and stored files after create, update, move and delete; the tree and the
// folder pages.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "store/files.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

// Writes a parsed answer back as text, which puts its keys in alphabetical order: a workspace node
// comes out starting with "children", though the command's own body starts with "id". Tests that
// care about the order a command sends therefore search the raw body of s.call instead.
std::string json_of(const json::Value& v) { return json::to_text(v); }

// The steps build on one another. The first workspace is checked as created and is the one deleted
// at the end; the shared one takes the updates between. No other workspace here gets a resource,
// so the counts over whole tables after the delete can be expected to be zero.
TEST(Workspaces, CreateUpdateDelete) {
  Store s;
  auto w = s.ok("create_workspace", R"({"params":{"name":"  项目 A  "}})");
  std::string id = str(w, "id");
  EXPECT_EQ(id.rfind("workspace-", 0), 0u);
  // The prefix "workspace-" is 10 characters, which leaves 36, the length of a UUID written with
  // hyphens.
  EXPECT_EQ(id.size(), 46u);
  // The spaces around the name are trimmed and the one inside it is kept. A missing type becomes
  // "personal". The empty description is left out of the node, although the manifest below does
  // write it.
  EXPECT_EQ(json_of(w), R"({"children":[],"icon":"folder","id":")" + id + R"(","name":"项目 A","type":"personal"})");
  EXPECT_EQ(s.call("create_workspace", R"({"params":{"name":"x"}})").body.find(R"({"id":)"), 0u);
  std::string manifest = read_file(s.ws_dir(id) / ".torva" / "workspace.json");
  // The first 22 characters are the brace, the newline and the whole description line with its
  // comma. This pins the two-space indent and shows that nothing sorts before "description".
  EXPECT_EQ(manifest.substr(0, 22), "{\n  \"description\": \"\",");
  EXPECT_NE(manifest.find("  \"section\": \"workspaces\",\n  \"star\": false,\n  \"type\": \"personal\","), std::string::npos);
  EXPECT_NE(manifest.back(), '\n');

  // Arguments and the exact error text expected. U+3000, the ideographic space, counts as blank,
  // the type is matched with its case, and an explicit null is refused although leaving the type
  // out is allowed.
  struct Refusal {
    const char* args;
    std::string text;
  } refusals[] = {
      {R"({"params":{"name":" \u3000 "}})", "validation: workspace name cannot be empty"},
      {R"({"params":{"name":"a","type":"Personal"}})",
       "validation: invalid workspace type: Personal (must be 'personal' or 'shared')"},
      {R"({"params":{"name":"a","type":null}})",
       "invalid args `params` for command `create_workspace`: invalid type: null, expected a string"},
  };
  for (const auto& r : refusals) EXPECT_EQ(s.fail("create_workspace", r.args), r.text);

  auto shared = s.ok("create_workspace", R"({"params":{"name":"S","type":"shared","locked":true,"description":"d"}})");
  EXPECT_EQ(str(shared, "description"), "d");
  EXPECT_TRUE(shared.get("locked")->as_bool());
  std::string sid = str(shared, "id");
  EXPECT_EQ(s.text("SELECT section FROM workspaces WHERE id = ?1", {sid}), "shares");
  // A new type moves the workspace to the matching section, from "shares" to "workspaces". The
  // "locked":false sent along has no effect: the answer still says true.
  auto updated = s.ok("update_workspace", R"({"params":{"workspaceId":")" + sid + R"(","type":"personal","locked":false}})");
  EXPECT_EQ(s.text("SELECT section FROM workspaces WHERE id = ?1", {sid}), "workspaces");
  EXPECT_TRUE(updated.get("locked")->as_bool());
  // Puts the row in a section that neither type gives. The next update sends a name alone and must
  // leave "archive" standing, so the section follows the type only when a type is sent.
  s.exec("UPDATE workspaces SET section = 'archive' WHERE id = ?1", {sid});
  s.ok("update_workspace", R"({"params":{"workspaceId":")" + sid + R"(","name":" renamed "}})");
  EXPECT_EQ(s.text("SELECT section || '|' || name FROM workspaces WHERE id = ?1", {sid}), "archive|renamed");
  EXPECT_EQ(s.fail("update_workspace", R"({"params":{"workspaceId":")" + sid + R"(","name":"  "}})"),
            "validation: workspace name cannot be empty");
  EXPECT_EQ(s.fail("update_workspace", R"({"params":{"workspaceId":"nope"}})"), "workspace not found: nope");

  std::string file = s.create_id(id, "a.txt", "file");
  // A reference from the workspace that is about to go. Deleting the workspace has to clear this
  // row as well as the resources, their full-text rows and the folder on disk.
  s.exec("INSERT INTO cross_space_refs VALUES ('c', ?1, ?2, 'other', 'x', 'link', 't')", {id, file});
  EXPECT_EQ(s.call("delete_workspace", R"({"workspaceId":")" + id + R"("})").body, "null");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cross_space_refs"), 0);
  EXPECT_FALSE(fs::exists(s.ws_dir(id)));
  EXPECT_EQ(s.fail("delete_workspace", R"({"workspaceId":")" + id + R"("})"), "workspace not found: " + id);
}

// Signed out, the two changing commands are refused while listing answers with an empty array. The
// delete names a workspace that was never made and still gets the sign-in text, so that check
// comes before the lookup.
TEST(Workspaces, SignedOutCommandsAreRefused) {
  Store s(false);
  EXPECT_EQ(s.fail("create_workspace", R"({"params":{"name":"a"}})"), "请先登录后再操作本地文件");
  EXPECT_EQ(s.fail("delete_resources", R"({"workspaceId":"w","resourceIds":[]})"), "请先登录后再操作本地文件");
  EXPECT_EQ(s.call("list_workspaces", "{}").body, "[]");
  // With the lock poisoned, listing must report an error. Without this case a broken database
  // could pass for the empty list that a signed-out person gets.
  s.state->db.poison_for_test();
  EXPECT_EQ(s.fail("list_workspaces", "{}"), "db lock poisoned: poisoned lock: another task failed inside");
}

// Makes one file inside a folder and follows it through the places that describe it: the page
// item, the parent's counters, the full-text row and the manifest. The refusals and the two
// special forms of the call come after.
TEST(Resources, CreateWritesRowFullTextAndManifest) {
  Store s;
  std::string ws = s.workspace();
  auto folder = s.create(ws, "Docs", "folder");
  std::string fid = str(folder, "id");
  auto file = s.ok("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","parentId":")" + fid +
                                           R"(","name":" Notes.MD","type":"file","mimeType":"text/x"}})");
  std::string id = str(file, "id");
  // The leading space stays in the name and the path, unlike in a workspace name. The extension is
  // lower-cased to "md", and the resource kind comes out as markdown even though the MIME type
  // sent was "text/x".
  EXPECT_EQ(s.call("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":")" + fid + R"("})").body,
            R"({"items":[{"id":")" + id + R"(","name":" Notes.MD","type":"file","resourceKind":"markdown",)"
            R"("mimeType":"text/x","extension":"md","updatedAt":")" + str(file, "updatedAt") +
                R"(","relPath":"Docs/ Notes.MD","hasChildren":false,"childCount":0,"aiState":"none",)"
                R"("securityState":"plain"}],"nextCursor":null,"total":1})");
  // In SQL || joins text, so "11" is has_children = 1 followed by child_count = 1, not eleven.
  EXPECT_EQ(s.text("SELECT has_children || child_count FROM resources WHERE id = ?1", {fid}), "11");
  EXPECT_EQ(s.text("SELECT rel_path || '|' || tags || '|' || summary FROM resources_fts WHERE resource_id = ?1", {id}),
            "Docs/ Notes.MD||");
  std::string manifest = read_file(s.ws_dir(ws) / ".torva/manifests/resources" / (id + ".json"));
  EXPECT_NE(manifest.find("\"storage_path\": \".torva/blobs/" + id + "/ Notes.MD\""), std::string::npos);
  EXPECT_NE(manifest.find("\"parent_id\": \"" + fid + "\""), std::string::npos);
  // The manifest already names a storage path, but creating a resource makes no folder for its
  // content. Code that follows storage_path must expect that nothing is there yet.
  EXPECT_FALSE(fs::exists(s.ws_dir(ws) / ".torva/blobs" / id));

  std::string other = s.workspace("O");
  std::string other_folder = s.create_id(other, "f", "folder");
  // A parent in another workspace is answered just like one that does not exist. An empty parentId
  // is looked up as an id and not found; it does not mean the top level.
  struct Refusal {
    std::string params, text;
  } refusals[] = {
      {R"("workspaceId":")" + ws + R"(","name":"   ","type":"file")", "validation: name must not be empty"},
      {R"("workspaceId":")" + ws + R"(","name":"a","type":"Folder")",
       "validation: kind must be 'folder' or 'file', got 'Folder'"},
      {R"("workspaceId":"nope","name":"a","type":"file")", "workspace not found: nope"},
      {R"("workspaceId":")" + ws + R"(","parentId":")" + other_folder + R"(","name":"a","type":"file")",
       "parent resource not found: " + other_folder},
      {R"("workspaceId":")" + ws + R"(","parentId":"","name":"a","type":"file")", "parent resource not found: "},
      {R"("workspaceId":")" + ws + R"(","parentId":")" + id + R"(","name":"a","type":"file")",
       "parent must be a folder, got kind=file"},
  };
  for (const auto& r : refusals) EXPECT_EQ(s.fail("create_resource", R"({"params":{)" + r.params + "}}"), r.text);
  // A second file of the same name in the same folder is accepted and gets the same relPath. Paths
  // are therefore not unique, and a resource can be told apart only by its id.
  auto twin = s.create(ws, " Notes.MD", "file", fid);
  EXPECT_EQ(str(twin, "relPath"), "Docs/ Notes.MD");
  // The parameters may also come as an array, read by position: workspace, parent, name, type.
  // Here null for the parent means the top level, so the path is just "x".
  auto arr = s.ok("create_resource", R"({"params":[")" + ws + R"(",null,"x","folder"]})");
  EXPECT_EQ(str(arr, "relPath"), "x");
}

// A rename is committed with its stored file; a manifest that cannot be
// rewritten after it (the upkeep rewrites it at the next open) does not
// make the answer a failure for a change that was made.
TEST(Resources, ARenameThatWasMadeIsAnsweredAsMadeWhenItsManifestCannotFollow) {
  Store s;
  std::string ws = s.workspace();
  std::string id = s.create_id(ws, "before.md", "file");
  write_text(s.ws_dir(ws) / ".torva/blobs" / id / "before.md", "text");
  // Something no file can be renamed over stands where the manifest goes.
  fs::path manifest = s.ws_dir(ws) / ".torva/manifests/resources" / (id + ".json");
  fs::remove(manifest);
  // This makes a folder with the manifest's name and puts a file in it. A rename cannot put a file
  // over a folder, so writing the manifest fails while the row and the stored file can still
  // change.
  write_text(manifest / "in the way", "");
  auto renamed = s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                             R"(","name":"after.md"}})");
  EXPECT_EQ(str(renamed, "name"), "after.md");
  EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / id / "after.md"), "text");
}

// An update that sends no field changes nothing and answers with the node, so it serves here as a
// way to read one resource after its row has been set by hand.
TEST(Resources, NodeKeysAndOmissions) {
  Store s;
  std::string ws = s.workspace();
  std::string id = s.create_id(ws, "plain", "file");
  // 1536 bytes are 1.5 KB and are shown as "2 KB", with the exact number beside it in
  // rawSizeBytes. An empty tag list is kept as [], but an empty description drops its key.
  s.exec("UPDATE resources SET size_bytes = 1536, tags_json = '[]', description = '' WHERE id = ?1", {id});
  auto n = s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id + R"("}})");
  EXPECT_EQ(json_of(n).find("icon"), std::string::npos);
  // The raw body is used because the check below expects size, tags and relPath next to each other
  // in the order sent; a parsed and rewritten node would have them sorted.
  auto text = s.call("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id + R"("}})").body;
  EXPECT_NE(text.find(R"("updatedAt":")"), std::string::npos);
  EXPECT_NE(text.find(R"(","size":"2 KB","rawSizeBytes":1536,"tags":[],"relPath":"plain",)"), std::string::npos);
  EXPECT_EQ(text.find("description"), std::string::npos);
  EXPECT_EQ(text.find("extension"), std::string::npos);
  EXPECT_EQ(text.find("children"), std::string::npos);
  EXPECT_EQ(text.find("workspace"), std::string::npos);
  // A tag list that holds a number instead of text makes the tags key disappear rather than fail
  // the command. A description of one space is not empty, so it is sent as it stands.
  s.exec("UPDATE resources SET tags_json = '[1]', description = ' ' WHERE id = ?1", {id});
  auto again = s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id + R"("}})");
  EXPECT_EQ(again.get("tags"), nullptr);
  EXPECT_EQ(str(again, "description"), " ");
}

// Shows that a rename finds the rows below a folder by their parent and not by their path. Two
// folders and a file share the path "a", and "ab" begins with the same letter; matching on path
// text would touch rows that belong to the others.
TEST(Resources, UpdateRenamesSubtreeNotSameNameSiblings) {
  Store s;
  std::string ws = s.workspace();
  std::string a = s.create_id(ws, "a", "folder");
  std::string twin = s.create_id(ws, "a", "folder");  // same name, same path
  std::string a_file = s.create_id(ws, "a", "file");  // a file named like the folder
  std::string x = s.create_id(ws, "x", "folder", a);
  std::string y = s.create_id(ws, "y.txt", "file", x);
  // In UTF-8 the emoji sorts after U+FFFF. A search over a range of paths that ended at that
  // character would miss this child, and it would keep its old path.
  std::string emoji = s.create_id(ws, "😀.md", "file", a);
  std::string twin_child = s.create_id(ws, "t.txt", "file", twin);
  std::string ab = s.create_id(ws, "ab", "folder");
  std::string z = s.create_id(ws, "z", "file", ab);
  write_text(s.ws_dir(ws) / ".torva/blobs" / y / "y.txt", "y");

  auto n = s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + a +
                                         R"(","name":"b","tags":["t1","t2"]}})");
  EXPECT_EQ(str(n, "relPath"), "b");
  auto path_of = [&](const std::string& id) { return s.text("SELECT rel_path FROM resources WHERE id = ?1", {id}); };
  EXPECT_EQ(path_of(y), "b/x/y.txt");
  EXPECT_EQ(path_of(emoji), "b/😀.md");
  EXPECT_EQ(path_of(twin_child), "a/t.txt");
  EXPECT_EQ(path_of(a_file), "a");
  EXPECT_EQ(path_of(z), "ab/z");
  EXPECT_EQ(s.text("SELECT rel_path || '|' || summary FROM resources_fts WHERE resource_id = ?1", {y}), "b/x/y.txt|");
  // The row keeps the tags as a JSON array, while the full-text row holds them joined by spaces so
  // that each can be matched as a word.
  EXPECT_EQ(s.text("SELECT tags FROM resources_fts WHERE resource_id = ?1", {a}), "t1 t2");
  EXPECT_EQ(s.text("SELECT tags_json FROM resources WHERE id = ?1", {a}), R"(["t1","t2"])");
  // The manifests below the renamed folder must be rewritten too, since each holds a full path.
  // The child of the twin folder keeps "a/t.txt" in its own.
  EXPECT_NE(read_file(s.ws_dir(ws) / ".torva/manifests/resources" / (y + ".json")).find("\"rel_path\": \"b/x/y.txt\""),
            std::string::npos);
  EXPECT_NE(read_file(s.ws_dir(ws) / ".torva/manifests/resources" / (twin_child + ".json")).find("\"a/t.txt\""),
            std::string::npos);

  // Renaming from .txt to .md works the resource kind out again and renames the stored file inside
  // the folder named by the id, keeping its content.
  auto renamed = s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + y +
                                               R"(","name":"y.md","description":""}})");
  EXPECT_EQ(str(renamed, "resourceKind"), "markdown");
  EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / y / "y.md"), "y");
  EXPECT_EQ(s.text("SELECT description FROM resources WHERE id = ?1", {y}), "");

  // An update without fields must leave updated_at alone. An empty tag array, on the other hand,
  // does count as a field and is stored as "[]".
  std::string stamp = s.text("SELECT updated_at FROM resources WHERE id = ?1", {z});
  s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + z + R"("}})");
  EXPECT_EQ(s.text("SELECT updated_at FROM resources WHERE id = ?1", {z}), stamp);
  s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + z + R"(","tags":[]}})");
  EXPECT_EQ(s.text("SELECT tags_json FROM resources WHERE id = ?1", {z}), "[]");
  EXPECT_EQ(s.fail("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":"nope","name":"q"}})"),
            "parent resource not found: nope");
  EXPECT_EQ(s.fail("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + z +
                                          R"(","name":" "}})"),
            "validation: name must not be empty");
}

// Moves one folder three times: to where it already is, into another folder, and into another
// workspace. Its twin of the same path must stay put throughout, and the summary set up for x must
// survive.
TEST(Resources, MoveWithinAndAcrossWorkspaces) {
  Store s;
  std::string ws = s.workspace();
  std::string a = s.create_id(ws, "a", "folder");
  std::string twin = s.create_id(ws, "a", "folder");
  std::string x = s.create_id(ws, "x.txt", "file", a);
  std::string sub = s.create_id(ws, "sub", "folder", a);
  std::string twin_child = s.create_id(ws, "t.txt", "file", twin);
  std::string b = s.create_id(ws, "b", "folder");
  write_text(s.ws_dir(ws) / ".torva/blobs" / x / "x.txt", "x");
  // The summary stands in three places: its own table, the version number on the resource and the
  // full-text row. A move that rebuilt the full-text row without carrying the summary over would
  // lose it from searches.
  s.exec("INSERT INTO file_summaries (resource_id, version, summary_text, created_at) VALUES (?1, 1, 'kept', 't')", {x});
  s.exec("UPDATE resources SET summary_version = 1 WHERE id = ?1", {x});
  s.exec("UPDATE resources_fts SET summary = 'kept' WHERE resource_id = ?1", {x});
  // Moved rows keep their summary and their rowid pairing.
  auto fts_summary_of_x = [&] {
    // Joining on both the rowid and the id finds the summary only while the two rows are still
    // paired, so one query checks the text and the pairing together.
    return s.text("SELECT f.summary FROM resources_fts f JOIN resources r ON r.rowid = f.rowid AND r.id = f.resource_id "
                  "WHERE r.id = ?1", {x});
  };

  auto same = s.ok("move_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + ws + R"("}})");
  EXPECT_EQ(str(same, "relPath"), "a");
  // A move to the same place succeeds and records nothing in the history.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM path_history"), 0);

  auto moved = s.ok("move_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + ws +
                                          R"(","targetParentId":")" + b + R"("}})");
  EXPECT_EQ(str(moved, "relPath"), "b/a");
  EXPECT_EQ(s.text("SELECT rel_path FROM resources WHERE id = ?1", {x}), "b/a/x.txt");
  EXPECT_EQ(s.text("SELECT rel_path FROM resources WHERE id = ?1", {twin_child}), "a/t.txt");
  // No mover or reason was sent: the mover is stored as "ai" and the reason as NULL. ifnull is
  // needed because joining NULL with || would make the whole text NULL.
  EXPECT_EQ(s.text("SELECT moved_by || '|' || ifnull(reason, 'null') || '|' || from_rel_path || '|' || to_rel_path "
                   "FROM path_history"),
            "ai|null|a|b/a");
  EXPECT_EQ(s.text("SELECT child_count FROM resources WHERE id = ?1", {b}), "1");
  // Stored files lie under the resource's id, not its path, so a move within the workspace leaves
  // them where they are.
  EXPECT_TRUE(fs::exists(s.ws_dir(ws) / ".torva/blobs" / x / "x.txt"));
  EXPECT_EQ(fts_summary_of_x(), "kept");

  // By now the tree is b/a/sub, so moving b into sub would close a loop two levels down. x also
  // lies below b, but since it is a file the refusal names its kind and not the descent.
  struct Refusal {
    std::string params, text;
  } refusals[] = {
      {R"("resourceId":"nope","targetWorkspaceId":")" + ws + "\"", "parent resource not found: nope"},
      {R"("resourceId":")" + a + R"(","targetWorkspaceId":"nope")", "workspace not found: nope"},
      {R"("resourceId":")" + b + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + b + "\"",
       "validation: cannot move a node into itself"},
      {R"("resourceId":")" + b + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + sub + "\"",
       "validation: cannot move a folder into its own descendant"},
      {R"("resourceId":")" + b + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + x + "\"",
       "parent must be a folder, got kind=file"},
      {R"("resourceId":")" + b + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":"gone")",
       "parent resource not found: gone"},
  };
  for (const auto& r : refusals) EXPECT_EQ(s.fail("move_resource", R"({"params":{)" + r.params + "}}"), r.text);

  std::string other = s.workspace("O");
  std::string third = s.workspace("T");
  std::string third_folder = s.create_id(third, "f", "folder");
  EXPECT_EQ(s.fail("move_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + other +
                                        R"(","targetParentId":")" + third_folder + R"("}})"),
            "validation: target parent " + third_folder + " is not in target workspace " + other);

  // A null parent means the top level, so the path shrinks from "b/a" to "a". The rows below
  // change workspace too, and this time stored files and manifests have to change folders, leaving
  // none behind in the old workspace.
  auto across = s.ok("move_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + other +
                                           R"(","targetParentId":null}})");
  EXPECT_EQ(str(across, "relPath"), "a");
  EXPECT_EQ(s.text("SELECT workspace_id || '|' || rel_path FROM resources WHERE id = ?1", {x}), other + "|a/x.txt");
  EXPECT_EQ(s.text("SELECT child_count FROM resources WHERE id = ?1", {b}), "0");
  EXPECT_EQ(read_file(s.ws_dir(other) / ".torva/blobs" / x / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(s.ws_dir(ws) / ".torva/blobs" / x));
  for (const auto& id : {a, x, sub}) {
    EXPECT_FALSE(fs::exists(s.ws_dir(ws) / ".torva/manifests/resources" / (id + ".json")));
    std::string m = read_file(s.ws_dir(other) / ".torva/manifests/resources" / (id + ".json"));
    EXPECT_NE(m.find("\"workspace_id\": \"" + other + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(s.text("SELECT workspace_id FROM resources WHERE id = ?1", {twin_child}), ws);
  // No row but x's may have gained a summary, which would happen if summaries were written back to
  // the wrong rows after the move.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts WHERE summary <> '' AND resource_id <> ?1", {x}), 0);
  EXPECT_EQ(fts_summary_of_x(), "kept");
}

// The number answered is the sum of the subtrees of the ids given, followed by parent. Rows that
// only share a path or a prefix with a deleted folder must remain.
TEST(Resources, DeleteCountsSubtreesByParent) {
  Store s;
  std::string ws = s.workspace();
  std::string a = s.create_id(ws, "a", "folder");
  std::string twin = s.create_id(ws, "a", "folder");
  std::string a_file = s.create_id(ws, "a", "file");
  std::string x = s.create_id(ws, "x", "folder", a);
  std::string f1 = s.create_id(ws, "1.txt", "file", x);
  s.create_id(ws, "😀", "file", a);
  std::string twin_child = s.create_id(ws, "t.txt", "file", twin);
  std::string ab = s.create_id(ws, "ab", "file");
  write_text(s.ws_dir(ws) / ".torva/blobs" / f1 / "1.txt", "1");
  std::string other = s.workspace("O");

  EXPECT_EQ(s.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[]})").body, "0");
  // An id that belongs to another workspace and one that does not exist are both passed over: the
  // answer is 0, not an error, and the folder is still there for the next call.
  EXPECT_EQ(s.call("delete_resources", R"({"workspaceId":")" + other + R"(","resourceIds":[")" + a + R"(","nope"]})").body,
            "0");
  // Four rows go: the folder a, x, 1.txt below x, and the emoji file. The twin folder of the same
  // name and the file called "a" are not among them.
  EXPECT_EQ(s.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + a + R"("]})").body, "4");
  for (const auto& id : {twin, a_file, twin_child, ab})
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE id = ?1", {id}), 1) << id;
  EXPECT_FALSE(fs::exists(s.ws_dir(ws) / ".torva/blobs" / f1));
  EXPECT_FALSE(fs::exists(s.ws_dir(ws) / ".torva/manifests/resources" / (x + ".json")));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts WHERE resource_id = ?1", {f1}), 0);

  // Ids that repeat or overlap are each counted with their subtree: 2 for the twin and its child,
  // 1 for the child, and 2 for the twin again make 5, although just two rows are removed.
  EXPECT_EQ(s.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + twin + R"(",")" +
                                           twin_child + R"(",")" + twin + R"("]})")
                .body,
            "5");
  EXPECT_EQ(s.call("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + ab + R"("]})").body, "1");
  std::string folder = s.create_id(ws, "f", "folder");
  std::string last = s.create_id(ws, "last", "file", folder);
  s.ok("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + last + R"("]})");
  // When the last child goes, both the flag and the counter of its folder must fall to zero,
  // giving "0" and "0" joined.
  EXPECT_EQ(s.text("SELECT has_children || child_count FROM resources WHERE id = ?1", {folder}), "00");
}

TEST(Queries, TreeOrderAgainstPageOrder) {
  Store s;
  std::string ws = s.workspace();
  // Names equal but for case: "b.txt" and "B.txt" in the order made, "é.txt"
  // after "É.txt" (equal once lower-cased, apart in the pages' order).
  for (const char* f : {"b.txt", "A.txt", "é.txt", "É.txt", "aardvark.txt", "B.txt"}) s.create_id(ws, f, "file");
  std::string zeta = s.create_id(ws, "zeta", "folder");
  s.create_id(ws, "Alpha", "folder");
  s.create_id(ws, "inner", "file", zeta);
  std::string orphan_parent = "missing-parent";
  // Inserted directly because create_resource refuses a parent that does not exist.
  s.exec(
      "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
      "manifest_path) VALUES ('orphan', ?1, ?2, 'file', 'other', 'o', 'o', 't', 't', 'm')",
      {ws, orphan_parent});

  auto list = s.ok("list_workspaces", "{}");
  std::vector<std::string> tree;
  for (const auto& n : list.as_array()[0].get("children")->as_array()) tree.push_back(str(n, "name"));
  // Folders come first, then files, with ASCII case ignored. "A.txt" precedes "aardvark.txt"
  // because a dot sorts before a letter; "b.txt" precedes "B.txt" because it was made first. "É"
  // precedes "é" by its bytes, although it was made second.
  const std::vector<std::string> expected = {"Alpha", "zeta", "A.txt", "aardvark.txt", "b.txt", "B.txt", "É.txt", "é.txt"};
  EXPECT_EQ(tree, expected);
  const auto& alpha = list.as_array()[0].get("children")->as_array()[0];
  // An empty folder carries an empty children array, while a file has no such key at all. Callers
  // can tell the two apart by that.
  EXPECT_TRUE(alpha.get("children")->as_array().empty());
  EXPECT_EQ(list.as_array()[0].get("children")->as_array()[2].get("children"), nullptr);
  // The tree is reached from the top level down, so a row whose parent is missing does not appear
  // in it. Asking for the page of that missing parent still finds the row.
  EXPECT_EQ(json::to_text(list).find("orphan"), std::string::npos);

  auto page = s.ok("list_resource_children", R"({"workspaceId":")" + ws + R"("})");
  std::vector<std::string> names;
  for (const auto& n : page.get("items")->as_array()) names.push_back(str(n, "name"));
  EXPECT_EQ(names, expected);
  auto orphans = s.ok("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":"missing-parent"})");
  EXPECT_EQ(orphans.get("total")->as_int(), 1);
}

TEST(Queries, PagesWithBadCursorsAndLimits) {
  Store s;
  std::string ws = s.workspace();
  std::string folder = s.create_id(ws, "f", "folder");
  {
    // One transaction holds the 450 inserts, so SQLite does not commit each by itself. It ends
    // with the block, before any page is read.
    auto tx = sqlite::Transaction::begin(s.db());
    for (int i = 0; i < 450; ++i) {
      // A third of the names start with "Rep" and the rest with "prep", so a search for "rep" that
      // ignores case matches all 450, and the paging under a search can be compared with the
      // paging without one.
      s.exec(
          "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, rel_path, created_at, "
          "updated_at, manifest_path) VALUES (?1, ?2, ?3, 'file', 'other', ?4, ?4, 't', 't', 'm')",
          {"id" + std::to_string(i), ws, folder, fmt::format("{}item{:03}", i % 3 == 0 ? "Rep" : "prep", i)});
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  auto page = [&](const std::string& extra) {
    return s.ok("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":")" + folder + "\"" + extra + "}");
  };
  // What is added to the request, the number of items and the next cursor. A cursor is a decimal
  // offset: "+10" with a limit of 5 gives "15". Text that is no number, or one too large for 64
  // bits, starts from the beginning. The largest 64-bit value is valid and gives an empty last
  // page, so adding the limit to it must not overflow. Limits below 1 become 1, and null acts like
  // a missing value, with a limit of 200.
  struct Case {
    std::string extra;
    size_t items;
    std::string next;
  } cases[] = {
      {"", 200, "\"200\""},
      {R"(,"cursor":"200")", 200, "\"400\""},
      {R"(,"cursor":"400")", 50, "null"},
      {R"(,"cursor":" ")", 200, "\"200\""},
      {R"(,"cursor":"abc")", 200, "\"200\""},
      {R"(,"cursor":"-")", 200, "\"200\""},
      {R"(,"cursor":"99999999999999999999")", 200, "\"200\""},
      {R"(,"cursor":"+10","limit":5)", 5, "\"15\""},
      {R"(,"cursor":"-10","limit":20)", 20, "\"10\""},
      {R"(,"cursor":"9223372036854775807")", 0, "null"},
      {R"(,"limit":0)", 1, "\"1\""},
      {R"(,"limit":-5)", 1, "\"1\""},
      {R"(,"limit":100000)", 450, "null"},
      {R"(,"limit":null,"cursor":null)", 200, "\"200\""},
      {R"(,"searchQuery":"  rep ")", 200, "\"200\""},
      {R"(,"searchQuery":"Rep","cursor":"400")", 50, "null"},
      {R"(,"searchQuery":"%")", 200, "\"200\""},
      {R"(,"searchQuery":"\u3000")", 200, "\"200\""},
  };
  for (const auto& c : cases) {
    auto p = page(c.extra);
    EXPECT_EQ(p.get("items")->as_array().size(), c.items) << c.extra;
    EXPECT_EQ(json::to_text(*p.get("nextCursor")), c.next) << c.extra;
    // The total counts the rows that match, whatever the cursor and limit, so it stays at 450 even
    // for the empty page.
    EXPECT_EQ(p.get("total")->as_int(), 450) << c.extra;
  }
  // The numbers have three digits, so "ITEM0" matches item000 to item099 and nothing else: 100
  // rows.
  EXPECT_EQ(page(R"(,"searchQuery":"ITEM0")").get("total")->as_int(), 100);
  // A limit of the wrong type is refused while the arguments are read, unlike a cursor that cannot
  // be understood, which falls back to the first page.
  EXPECT_EQ(s.fail("list_resource_children", R"({"workspaceId":"w","limit":10.5})"),
            "invalid args `limit` for command `list_resource_children`: invalid type: floating point `10.5`, expected i64");
}

// Names equal but for case, and equal outright, straddle page boundaries:
// small pages put together give the whole order once, folders first, and
// equal keys in insertion order.
TEST(Queries, SmallPagesOverEqualKeysNeitherRepeatNorSkip) {
  Store s;
  std::string ws = s.workspace();
  std::string folder = s.create_id(ws, "f", "folder");
  struct Row {
    const char* id;
    const char* kind;
    const char* name;
  } rows[] = {{"f1", "file", "same"}, {"d1", "folder", "Same"}, {"f2", "file", "SAME"}, {"f3", "file", "same"},
              {"d2", "folder", "same"}, {"f4", "file", "a"},    {"f5", "file", "Same"}, {"d3", "folder", "b"}};
  for (const auto& r : rows) {
    ASSERT_TRUE(s.db()
                    .execute("INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, rel_path, "
                             "created_at, updated_at, manifest_path) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?5, 't', 't', 'm')",
                             {r.id, ws, folder, r.kind, r.name})
                    .ok());
  }
  // The folders are b, Same, same and the files a, same, SAME, same, Same. Among equal names the
  // order of insertion decides; without such a tie-break, rows could change places between two
  // queries and be repeated or lost.
  const std::vector<std::string> expected = {"d3", "d1", "d2", "f4", "f1", "f2", "f3", "f5"};
  for (int limit : {1, 2, 3, 7}) {
    std::vector<std::string> ids;
    std::string cursor = "null";
    // With a limit of 1 the eight rows take eight pages, so 16 rounds are more than enough. The
    // bound stops a cursor that never becomes null from looping for good.
    for (int guard = 0; guard < 16; ++guard) {
      auto p = s.ok("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":")" + folder +
                                                  R"(","limit":)" + std::to_string(limit) + R"(,"cursor":)" + cursor + "}");
      for (const auto& n : p.get("items")->as_array()) ids.push_back(str(n, "id"));
      EXPECT_EQ(p.get("total")->as_int(), 8);
      if (p.get("nextCursor")->is_null()) break;
      // The cursor is kept as JSON text, quotes included, because it is pasted unquoted into the
      // next request; this also lets it start as a plain null.
      cursor = json::to_text(*p.get("nextCursor"));
    }
    EXPECT_EQ(ids, expected) << "limit " << limit;
  }
}

}  // namespace
}  // namespace kw::test

namespace kw::test {
namespace {

// Searches join full-text rows to resources by rowid, so every writer must
// give a full-text row its resource's rowid, also when a deleted resource's
// rowid is taken again by a new one.
TEST(FullTextRows, KeepTheRowidOfTheirResource) {
  Store f;
  std::string ws = f.workspace();
  std::string folder = f.create_id(ws, "docs", "folder");
  std::string a = f.create_id(ws, "alpha.md", "file", folder);
  // Made last, so it holds the highest rowid. SQLite gives a new row the highest rowid plus one,
  // so after this file is deleted the next resource takes the same number.
  std::string last = f.create_id(ws, "zulu.md", "file");
  f.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + folder +
                              R"(","name":"papers"}})");
  f.ok("move_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + ws + R"("}})");
  f.ok("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + last + R"("]})");
  std::string reused = f.create_id(ws, "yankee.md", "file");
  f.ok("deep_copy_resource", R"({"params":{"resourceId":")" + folder + R"(","targetWorkspaceId":")" + ws +
                                 R"(","targetName":"copies"}})");
  // Without this check the comparison below would also hold for an empty table, as 0 = 0.
  EXPECT_GT(f.count("SELECT COUNT(*) FROM resources_fts"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid AND r.id = f.resource_id"),
            f.count("SELECT COUNT(*) FROM resources_fts"));
  // Joined by rowid alone, so a text row left over from the deleted file would show up as a second
  // match or in place of the right one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid WHERE r.id = ?1",
                    {sqlite::param(reused)}),
            1);
}

}  // namespace
}  // namespace kw::test
