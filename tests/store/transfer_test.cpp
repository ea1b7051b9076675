// Import (bytes and local paths), path expansion, deep copy and export.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "store/import.h"
#include "store/rows.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

// files is a ready list of JSON objects joined by commas. An empty parent leaves the key out,
// which imports at the workspace's top level.
std::string import_args(const std::string& ws, const std::string& files, const std::string& parent = "") {
  return R"({"params":{"workspaceId":")" + ws + "\"" + (parent.empty() ? "" : R"(,"parentId":")" + parent + "\"") +
         R"(,"files":[)" + files + "]}}";
}

// The texts are pasted in unescaped, so a caller writes a backslash as a JSON escape, four in the
// C++ source. The content is the two bytes 104 and 105, "hi", and no size is sent unless extra
// carries one.
std::string file_json(const std::string& name, const std::string& rel = "", const std::string& extra = "") {
  return R"({"fileName":")" + name + "\"" + (rel.empty() ? "" : R"(,"relativePath":")" + rel + "\"") + extra +
         R"(,"bytes":[104,105]})";
}

std::vector<std::string> names(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& n : list.as_array()) out.push_back(str(n, "relPath"));
  return out;
}

TEST(Import, FolderMapping) {
  Store s;
  std::string ws = s.workspace();
  // This folder and the next differ only in case. Files sent to docs must land in this one, so
  // folder names are matched exactly.
  std::string existing = s.create_id(ws, "docs", "folder");
  s.create_id(ws, "Docs", "folder");
  // The last part of relativePath is dropped when it equals the file name; otherwise the whole
  // path names folders. So b.txt with "docs" lands in docs, and a.txt with "x/b.txt" goes into a
  // folder called b.txt. Empty parts from extra slashes are ignored, so "/new//c.txt/" means
  // new/c.txt.
  auto listed = s.ok("import_resources",
                     import_args(ws, file_json("top.txt", "", R"(,"size":7,"mimeType":"text/plain")") + "," +
                                         file_json("a.txt", "docs/a.txt") + "," + file_json("b.txt", "docs") + "," +
                                         file_json("a\\\\b.txt", "new/sub/a\\\\b.txt") + "," +
                                         file_json("c.txt", "/new//c.txt/") + "," + file_json("a.txt", "x/b.txt")));
  // The answer holds only what is new at the top of the import: docs was there before and is left
  // out, although it gained two files.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"top.txt", "new", "x"}));
  // The size is stored as the caller states it: 7, though two bytes were sent. docs/a.txt below
  // states none and keeps NULL.
  EXPECT_EQ(s.text("SELECT size_bytes || mime_type FROM resources WHERE name = 'top.txt'"), "7text/plain");
  EXPECT_EQ(s.text("SELECT child_count FROM resources WHERE id = ?1", {existing}), "2");
  // A backslash is a character of a name, not a separator.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'new/sub/a\\b.txt' AND name = 'a\\b.txt'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'new/c.txt'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'x/b.txt' AND kind = 'folder'"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'x/b.txt/a.txt'"), 1);
  // The import gives one creation time to all its rows; the two folders made beforehand are
  // excluded.
  EXPECT_EQ(s.count("SELECT COUNT(DISTINCT created_at) FROM resources WHERE name <> 'docs' AND name <> 'Docs'"), 1);
  EXPECT_EQ(s.text("SELECT size_bytes IS NULL FROM resources WHERE rel_path = 'docs/a.txt'"), "1");
  std::string id = s.text("SELECT id FROM resources WHERE rel_path = 'docs/a.txt'");
  EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / id / "a.txt"), "hi");
  EXPECT_TRUE(fs::exists(s.ws_dir(ws) / ".torva/manifests/resources" / (id + ".json")));

  // An import without files succeeds, but the workspace and the parent are still checked, as the
  // next three lines show.
  EXPECT_EQ(s.call("import_resources", import_args(ws, "")).body, "[]");
  EXPECT_EQ(s.fail("import_resources", import_args("nope", "")), "workspace not found: nope");
  EXPECT_EQ(s.fail("import_resources", import_args(ws, "", "nope")), "parent resource not found: nope");
  EXPECT_EQ(s.fail("import_resources", import_args(ws, "", id)), "parent must be a folder, got kind=file");
  EXPECT_EQ(s.fail("import_resources", import_args(ws, R"({"fileName":"","bytes":[]})")),
            "validation: file name must not be empty");
  // 2^63 is one more than INT64_MAX, so it cannot be held in SQLite's signed 64-bit integers.
  EXPECT_EQ(s.fail("import_resources", import_args(ws, R"({"fileName":"n","size":9223372036854775808,"bytes":[]})")),
            "validation: size exceeds the signed 64-bit range: 9223372036854775808");
  EXPECT_EQ(s.fail("import_resources", import_args(ws, R"({"fileName":"n","bytes":[256]})")),
            "invalid args `params` for command `import_resources`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(s.fail("import_resources", R"({"params":{"workspaceId":"w","files":{}}})"),
            "invalid args `params` for command `import_resources`: invalid type: map, expected a sequence");
}

// The import writes its files' manifests from the rows it inserts, its
// folders' from rows read in bulk, counts children for all parents at once
// and adds the full-text rows at the end; each manifest must still be the one
// the single-row path writes for it, each count the folder's real one and
// each full-text row its resource's.
TEST(Import, ManifestsAndCountsMatchTheSingleRowPath) {
  Store s;
  std::string ws = s.workspace();
  std::string target = s.create_id(ws, "target", "folder");
  // kept is a child the import did not make. It shows that the count includes children already
  // there: kept, a, d and five.csv make 4.
  s.create_id(ws, "kept", "file", target);
  std::string files;
  for (const char* rel : {"a/one.md", "a/b/two.pdf", "a/b/c/three", "d/four.txt", "five.csv", "a/b/six.md"}) {
    // For five.csv rfind returns npos, and npos + 1 wraps to 0, so the whole string is the name.
    std::string name = std::string(rel).substr(std::string(rel).rfind('/') + 1);
    files += (files.empty() ? "" : ",") + file_json(name, rel, R"(,"size":2,"mimeType":"text/x-test")");
  }
  // A name with characters that are replaced on disk, sent without size or type, so that those
  // cases are compared as well.
  files += "," + file_json("seven: <odd>.md", "a/seven: <odd>.md");
  s.ok("import_resources", import_args(ws, files, target));
  // IS NOT treats NULL as a value, so a resource with no full-text row, which the LEFT JOIN fills
  // with NULLs, counts as a mismatch; with <> it would slip through. The equal totals checked next
  // rule out extra full-text rows.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources r LEFT JOIN resources_fts f ON f.rowid = r.rowid WHERE "
                    "f.resource_id IS NOT r.id OR f.name IS NOT r.name OR f.rel_path IS NOT r.rel_path"),
            0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), s.count("SELECT COUNT(*) FROM resources"));

  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources f WHERE kind = 'folder' AND (child_count <> (SELECT COUNT(*) FROM "
                    "resources c WHERE c.parent_id = f.id) OR has_children <> (child_count > 0))"),
            0);
  EXPECT_EQ(s.text("SELECT child_count FROM resources WHERE id = ?1", {target}), "4");
  auto ids = s.db().prepare(
      "SELECT id, manifest_path FROM resources WHERE workspace_id = ?1 AND name NOT IN ('target', 'kept')");
  ASSERT_TRUE(ids.ok() && ids->bind_all({ws}).ok());
  int checked = 0;
  while (*ids->step()) {
    std::string id = ids->get_text(0);
    fs::path manifest = s.ws_dir(ws) / ids->get_text(1);
    // The bytes from the import are kept before the single-row path writes the same file again,
    // and the two must be equal.
    std::string written = read_file(manifest);
    ASSERT_TRUE(store::sync_resource_manifest(s.db(), s.profile_dir(), id).ok()) << id;
    EXPECT_EQ(read_file(manifest), written) << id;
    ++checked;
  }
  // Seven files and the four folders a, a/b, a/b/c and d. The count guards against a query that
  // matches no rows and lets the loop pass.
  EXPECT_EQ(checked, 11);
}

// A name no folder entry can hold, amid enough files for several writer
// threads, fails the whole import before anything is written, leaving no
// row, stored file or manifest.
TEST(Import, StoredFileFailureLeavesNothingBehind) {
  Store s;
  std::string ws = s.workspace();
  std::string files;
  for (int i = 0; i < 400; ++i) {
    // A name longer than the file system allows, amid enough files for
    // several writer threads.
    std::string name = i == 200 ? std::string(300, 'n') + ".txt" : "f" + std::to_string(i) + ".txt";
    files += (files.empty() ? "" : ",") + file_json(name, "batch/" + name);
  }
  EXPECT_EQ(s.fail("import_resources", import_args(ws, files)),
            "validation: name is 304 bytes long; a file or folder name may be at most 255 bytes");
  // No batch folder is left either: the table has to be empty, not merely free of files.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), 0);
  for (const char* dir : {".torva/blobs", ".torva/manifests/resources"}) {
    std::error_code ec;
    // Either the folder was never made or it is empty again; both count as nothing left.
    EXPECT_TRUE(!fs::exists(s.ws_dir(ws) / dir) || fs::is_empty(s.ws_dir(ws) / dir, ec)) << dir;
  }

  // The same batch without the long name goes in whole.
  files.clear();
  for (int i = 0; i < 400; ++i) files += (files.empty() ? "" : ",") + file_json("f" + std::to_string(i) + ".txt");
  s.ok("import_resources", import_args(ws, files));
  auto ids = s.db().prepare("SELECT id, name, manifest_path FROM resources");
  ASSERT_TRUE(ids.ok());
  int checked = 0;
  while (*ids->step()) {
    EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / ids->get_text(0) / ids->get_text(1)), "hi");
    EXPECT_TRUE(fs::exists(s.ws_dir(ws) / ids->get_text(2)));
    ++checked;
  }
  EXPECT_EQ(checked, 400);
}

// An import fed in batches undoes the batches already written when a later
// one fails, and commits all of them when none does.
TEST(Import, BatchesOfOneRunCommitOrVanishTogether) {
  Store s;
  std::string ws = s.workspace();
  // Makes 300 files numbered upwards from the first argument, spread over top/sub0 to top/sub2 by
  // the remainder of the number. With the flag set, the one at offset 150 gets a name of 300
  // bytes, past the limit of 255.
  auto batch = [](int from, bool with_long_name) {
    std::vector<store::ImportFile> files;
    for (int i = from; i < from + 300; ++i) {
      store::ImportFile f;
      f.file_name = with_long_name && i == from + 150 ? std::string(300, 'n') : "f" + std::to_string(i) + ".txt";
      f.relative_path = "top/sub" + std::to_string(i % 3) + "/" + f.file_name;
      f.bytes.data = {'h', 'i'};
      files.push_back(std::move(f));
    }
    return files;
  };
  {
    // Full-text rows go in along the way too (every 256 rows here).
    auto run = store::ImportRun::begin(s.db(), s.profile_dir(), ws, std::nullopt, 256);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run->add(batch(0, false)).ok());
    ASSERT_TRUE(run->add(batch(300, false)).ok());
    // The first two batches were accepted, so 600 files have to be undone when this one is
    // refused.
    auto failed = run->add(batch(600, true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "validation: name is 300 bytes long; a file or folder name may be at most 255 bytes");
  }
  // Checked after the block, when the run has been destroyed and can hold nothing open.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), 0);
  for (const char* dir : {".torva/blobs", ".torva/manifests/resources"}) {
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(s.ws_dir(ws) / dir) || fs::is_empty(s.ws_dir(ws) / dir, ec)) << dir;
  }

  // The same names go in again on the same database, which also shows that the failed run blocks
  // nothing. 600 files and 4 folders make 604 rows, more than two steps of 256.
  auto run = store::ImportRun::begin(s.db(), s.profile_dir(), ws, std::nullopt, 256);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run->add(batch(0, false)).ok());
  ASSERT_TRUE(run->add(batch(300, false)).ok());
  auto nodes = run->finish();
  ASSERT_TRUE(nodes.ok());
  // Each row once in the full-text table, whether indexed along the way or at the end.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid AND "
                    "f.resource_id = r.id AND f.name = r.name AND f.rel_path = r.rel_path"),
            s.count("SELECT COUNT(*) FROM resources"));
  // The join above counts rows that match; this total would be higher if a row had been indexed
  // twice or left over from the failed run.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), s.count("SELECT COUNT(*) FROM resources"));
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(nodes->front().rel_path, "top");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE kind = 'file'"), 600);
  // The numbers 0 to 599 fall evenly, 200 to each remainder of 3. They came in two batches, so the
  // second has to add to the folder the first one made instead of making another.
  EXPECT_EQ(s.text("SELECT child_count FROM resources WHERE rel_path = 'top/sub1'"), "200");
  auto rows = s.db().prepare("SELECT id, kind, name, manifest_path, updated_at FROM resources");
  ASSERT_TRUE(rows.ok());
  while (*rows->step()) {
    std::string manifest = read_file(s.ws_dir(ws) / rows->get_text(3));
    // The row's updated_at has to appear in its manifest; a time changed after the manifest was
    // written would show up here.
    EXPECT_NE(manifest.find(rows->get_text(4)), std::string::npos) << rows->get_text(2);
    if (rows->get_text(1) == "file") {
      EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / rows->get_text(0) / rows->get_text(2)), "hi");
    }
  }
  // The run's staging folders are gone.
  for (const auto& entry : fs::directory_iterator(s.ws_dir(ws) / ".torva/blobs"))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(Import, FromLocalPathsBothModes) {
  Store s;
  std::string ws = s.workspace();
  TempDir src;
  write_text(src.path() / "proj" / "a" / "b.txt", "b");
  write_text(src.path() / "proj" / "top.md", "t");
  fs::create_directories(src.path() / "proj" / "empty");
  write_text(src.path() / "REPORT.PDF", "%PDF");
  // hollow has folders but no file, and the pipe exists but is no regular file: two different ways
  // for an import to find nothing to read.
  fs::create_directories(src.path() / "hollow" / "sub");
  ::mkfifo((src.path() / "pipe").c_str(), 0600);
  std::string proj = (src.path() / "proj").string();

  // Here a missing path and a pipe are left out in silence, while the import below refuses to run
  // over them. Relative paths begin with the name of the folder given.
  auto expanded = s.ok("expand_paths_recursive", R"({"paths":[")" + proj + R"(",")" + (src.path() / "REPORT.PDF").string() +
                                                      R"(",")" + (src.path() / "gone").string() + R"(",")" +
                                                      (src.path() / "pipe").string() + R"("]})");
  std::vector<std::string> rels;
  for (const auto& e : expanded.as_array()) rels.push_back(str(e, "relativePath"));
  // The order inside a folder is not relied on, so the two entries of proj are sorted. REPORT.PDF
  // is held out of the sort and must come last, as its path was given after proj.
  std::sort(rels.begin(), rels.end() - 1);
  EXPECT_EQ(rels, (std::vector<std::string>{"proj/a/b.txt", "proj/top.md", "REPORT.PDF"}));
  EXPECT_EQ(str(expanded.as_array()[2], "absPath"), (src.path() / "REPORT.PDF").string());

  // A path that cannot be read refuses the whole import, naming it.
  EXPECT_EQ(s.fail("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" + proj + R"(/",")" +
                                                  (src.path() / "gone").string() + R"("]})"),
            "1 entry could not be read, so nothing was imported: '" + (src.path() / "gone").string() +
                "' (No such file or directory)");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), 0);
  // A slash at the end of proj must not yield an empty folder name: the tree still goes under
  // proj. Sizes come from the files here, 1 for b.txt, as the caller states none.
  auto walk = s.ok("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" + proj + R"(/",")" +
                                                   (src.path() / "REPORT.PDF").string() + R"("]})");
  EXPECT_EQ(names(walk), (std::vector<std::string>{"proj", "REPORT.PDF"}));
  EXPECT_EQ(s.text("SELECT mime_type FROM resources WHERE name = 'REPORT.PDF'"), "application/pdf");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'proj/a/b.txt' AND size_bytes = 1"), 1);
  // proj is in the workspace by now, so nothing new appears at the top and the answer is empty, as
  // with docs in FolderMapping.
  EXPECT_EQ(s.call("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" + proj + R"("]})").body,
            "[]");

  // In the second mode the caller sends one relative path for each file, and the two lists are
  // paired by position. That is why unequal lengths are refused below.
  std::string fast_paths, fast_rels;
  for (const auto& e : expanded.as_array()) {
    fast_paths += (fast_paths.empty() ? "\"" : ",\"") + str(e, "absPath") + "\"";
    fast_rels += (fast_rels.empty() ? "\"" : ",\"") + std::string("copy/") + str(e, "relativePath") + "\"";
  }
  auto fast = s.ok("import_files_from_paths",
                   R"({"workspaceId":")" + ws + R"(","paths":[)" + fast_paths + R"(],"relativePaths":[)" + fast_rels + "]}");
  EXPECT_EQ(names(fast), (std::vector<std::string>{"copy"}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE rel_path LIKE 'copy/%' AND kind = 'file'"), 3);
  EXPECT_EQ(s.fail("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" + fast_paths +
                                                  R"(],"relativePaths":["x"]})"),
            "relative_paths length (1) != paths length (3)");
  // With no paths an unknown workspace is not refused, unlike in import_resources, which names it
  // even when there are no files.
  EXPECT_EQ(s.call("import_files_from_paths", R"({"workspaceId":"unknown","paths":[]})").body, "[]");
  // A tree without any file counts as a failure. When something was unreadable, the reason is
  // added after the same text.
  EXPECT_EQ(s.fail("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" +
                                                  (src.path() / "hollow").string() + R"("]})"),
            "all paths failed to read (none imported)");
  EXPECT_EQ(s.fail("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" +
                                                  (src.path() / "hollow").string() + R"(",")" +
                                                  (src.path() / "pipe").string() + R"("]})"),
            "all paths failed to read (none imported): 1 entry could not be read, so nothing was imported: '" +
                (src.path() / "pipe").string() + "' (not a regular file)");
  // An empty relative path puts the file at the top under its own name.
  auto lone = s.ok("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" +
                                                  (src.path() / "proj/top.md").string() + R"("],"relativePaths":[""]})");
  EXPECT_EQ(names(lone), (std::vector<std::string>{"top.md"}));
}

TEST(DeepCopy, SubtreeWithNewIdsAndNameClash) {
  Store s;
  std::string ws = s.workspace();
  std::string a = s.create_id(ws, "a", "folder");
  std::string twin = s.create_id(ws, "b", "folder");
  // Made as b and then renamed, so two folders now share the path "a". The copy has to follow
  // parent ids: going by path would take twin.txt along.
  s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + twin + R"(","name":"a"}})");
  s.create_id(ws, "twin.txt", "file", twin);
  std::string inner = s.create_id(ws, "in", "folder", a);
  std::string notes = s.create_id(ws, "notes.md", "file", inner);
  s.exec("UPDATE resources SET tags_json = '[\"k\"]', size_bytes = 3, description = 'd', ai_state = 'done' "
                 "WHERE id = ?1", {notes});
  write_text(s.ws_dir(ws) / ".torva/blobs" / notes / "notes.md", "abc");
  std::string ab = s.create_id(ws, "ab", "file");
  std::string other = s.workspace("O");

  auto copy = s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + other +
                                              R"(","targetName":"  Copy  "}})");
  EXPECT_EQ(str(copy, "relPath"), "  Copy  ");  // kept as given, as create keeps it
  EXPECT_EQ(copy.get("childCount")->as_int(), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1", {other}), 3);
  std::string copied = s.text("SELECT id FROM resources WHERE workspace_id = ?1 AND name = 'notes.md'", {other});
  EXPECT_NE(copied, notes);
  // Tags and size are copied, while the description and the AI state start afresh.
  EXPECT_EQ(s.text("SELECT rel_path || '|' || tags_json || '|' || size_bytes || '|' || ifnull(description, 'none') || "
                   "'|' || ai_state FROM resources WHERE id = ?1", {copied}),
            "  Copy  /in/notes.md|[\"k\"]|3|none|none");
  EXPECT_EQ(s.text("SELECT tags FROM resources_fts WHERE resource_id = ?1", {copied}), "k");
  EXPECT_EQ(read_file(s.ws_dir(other) / ".torva/blobs" / copied / "notes.md"), "abc");
  EXPECT_TRUE(fs::exists(s.ws_dir(other) / ".torva/manifests/resources" / (copied + ".json")));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND name = 'twin.txt'", {other}), 0);

  auto renamed = s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + notes + R"(","targetWorkspaceId":")" + ws +
                                                 R"(","targetParentId":")" + inner + R"(","targetName":"notes.pdf"}})");
  // The kind comes from the source and not from the new name: that ends in .pdf, yet the copy
  // stays markdown.
  EXPECT_EQ(str(renamed, "resourceKind"), "markdown");
  struct Refusal {
    std::string params, text;
  } refusals[] = {
      {R"("resourceId":")" + notes + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + inner +
           R"(","targetName":"  ")",
       "validation: target already has a resource named 'notes.md',please rename or remove first"},
      {R"("resourceId":")" + ab + R"(","targetWorkspaceId":")" + ws + R"(","targetName":"AB")",
       "validation: target already has a resource named 'AB',please rename or remove first"},
      {R"("resourceId":")" + a + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + a + "\"",
       "validation: cannot copy a folder into itself"},
      {R"("resourceId":")" + a + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":")" + inner + "\"",
       "validation: cannot copy a folder into its own descendant"},
      {R"("resourceId":"nope","targetWorkspaceId":")" + ws + "\"", "parent resource not found: nope"},
      {R"("resourceId":")" + a + R"(","targetWorkspaceId":"nope")", "workspace not found: nope"},
      {R"("resourceId":")" + a + R"(","targetWorkspaceId":")" + other + R"(","targetParentId":")" + inner + "\"",
       "validation: target parent " + inner + " is not in target workspace " + other},
  };
  // A blank targetName means the source's own name, hence the clash on notes.md. "AB" clashes with
  // "ab" because this check ignores case.
  for (const auto& r : refusals) EXPECT_EQ(s.fail("deep_copy_resource", R"({"params":{)" + r.params + "}}"), r.text);
  // twin has the same path as the source but is another folder, so the copy is allowed; the test
  // for copying into itself must tell folders apart by id, not by path.
  auto into_twin = s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + a + R"(","targetWorkspaceId":")" + ws +
                                                   R"(","targetParentId":")" + twin + R"("}})");
  EXPECT_EQ(str(into_twin, "relPath"), "a/a");
}

class Export : public ::testing::Test {
 protected:
  Store s;
  TempDir out;
  std::string ws = s.workspace();
  std::string folder, report, missing, sub;

  // Builds a/b/c with report.pdf, gone.txt and sub inside. Only gone.txt gets no stored file, so
  // that one failure is expected in each run. The names x:y?.txt and ".." are stored as x_y_.txt
  // and __, and are exported under those names too.
  void SetUp() override {
    std::string a = s.create_id(ws, "a", "folder");
    std::string b = s.create_id(ws, "b", "folder", a);
    folder = s.create_id(ws, "c", "folder", b);
    sub = s.create_id(ws, "sub", "folder", folder);
    report = s.create_id(ws, "report.pdf", "file", folder);
    std::string deep = s.create_id(ws, "x:y?.txt", "file", sub);
    missing = s.create_id(ws, "gone.txt", "file", folder);
    std::string dots = s.create_id(ws, "..", "file", sub);
    write_text(s.ws_dir(ws) / ".torva/blobs" / report / "report.pdf", "new");
    write_text(s.ws_dir(ws) / ".torva/blobs" / deep / "x_y_.txt", "deep");
    write_text(s.ws_dir(ws) / ".torva/blobs" / dots / "__", "dots");
  }

  json::Value run(const std::string& ids, const std::string& policy, bool progress = true) {
    return s.ok("export_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[)" + ids + R"(],"targetDir":")" +
                                        out.path().string() + R"(","conflictPolicy":")" + policy +
                                        R"(","emitProgress":)" + (progress ? "true" : "false") + "}");
  }
};

TEST_F(Export, PoliciesRenameNumberingAndProgress) {
  write_text(out.path() / "c" / "report.pdf", "old");
  write_text(out.path() / "c" / "report (1).pdf", "old1");
  // The report lies in the selected folder and the folder is named twice, yet each file counts
  // once: 4 in all, of which 2 are copied, 1 renamed and 1 failed. Two names are taken, so the new
  // report becomes report (2).pdf.
  auto r = run("\"" + folder + "\",\"" + report + "\",\"" + folder + "\"", "rename");
  EXPECT_EQ(r.get("totalFiles")->as_int(), 4);
  EXPECT_EQ(r.get("copied")->as_int(), 2);
  EXPECT_EQ(r.get("renamed")->as_int(), 1);
  ASSERT_EQ(r.get("failed")->as_array().size(), 1u);
  // Paths start at the selected folder c, not at a.
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "relPath"), "c/gone.txt");
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "reason"), "stored file missing");
  EXPECT_EQ(read_file(out.path() / "c" / "report (2).pdf"), "new");
  EXPECT_EQ(read_file(out.path() / "c" / "sub" / "x_y_.txt"), "deep");
  EXPECT_EQ(read_file(out.path() / "c" / "sub" / "__"), "dots");
  EXPECT_FALSE(fs::exists(out.path() / "c" / "gone.txt"));
  // One event for each file, the failed one included.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events.back().first, "export:progress");
  EXPECT_EQ(s.events.back().second.substr(0, 43), R"({"phase":"copying","completed":4,"total":4,)");

  s.events.clear();
  auto skip = run("\"" + folder + "\"", "skip", false);
  // Three targets are already there; gone.txt has nothing to skip and is not counted.
  EXPECT_EQ(skip.get("skipped")->as_int(), 3);
  EXPECT_TRUE(s.events.empty());
  auto over = run("\"" + folder + "\"", "overwrite");
  EXPECT_EQ(over.get("copied")->as_int(), 3);
  EXPECT_EQ(read_file(out.path() / "c" / "report.pdf"), "new");
  EXPECT_EQ(json::to_text(*over.get("targetDir")), "\"" + out.path().string() + "\"");

  // No ids means the whole workspace, so the tree now starts at a.
  auto all = run("", "skip");
  EXPECT_TRUE(fs::is_directory(out.path() / "a" / "b" / "c" / "sub"));
  EXPECT_EQ(all.get("totalFiles")->as_int(), 4);
}

TEST_F(Export, Refusals) {
  auto call = [&](const std::string& ws_id, const std::string& ids, const std::string& target, const std::string& policy) {
    return s.fail("export_resources", R"({"workspaceId":")" + ws_id + R"(","resourceIds":[)" + ids + R"(],"targetDir":")" +
                                          target + R"(","conflictPolicy":")" + policy + R"(","emitProgress":false})");
  };
  std::string dir = out.path().string();
  // Everything else in this call is valid, so the refusal is due to the capital S alone.
  EXPECT_EQ(call(ws, "", dir, "Skip"),
            "validation: unknown conflict policy: 'Skip', expected one of skip/overwrite/rename");
  EXPECT_EQ(call("nope", "", dir, "skip"), "workspace not found: nope");
  EXPECT_EQ(call(ws, "", dir + "/missing", "skip"), "target is not an existing directory: " + dir + "/missing");
  EXPECT_FALSE(fs::exists(out.path() / "missing"));
  EXPECT_EQ(call(ws, "\"nope\"", dir, "skip"),
            "validation: resource not found in workspace: id=nope, workspace=" + ws);
  // w is no workspace here, so the missing key has to be noticed before the workspace is looked
  // up.
  EXPECT_EQ(s.fail("export_resources", R"({"workspaceId":"w","resourceIds":[],"targetDir":"d","conflictPolicy":"skip"})"),
            "invalid args `emitProgress` for command `export_resources`: command export_resources missing required key "
            "emitProgress");
}

}  // namespace
}  // namespace kw::test
