// What a failed or killed mutation may leave behind, and its collection at
// profile open: deep copies write files before rows, text writes keep row
// and file agreeing, look-ups never take temporary files, and the
// collection sets aside or completes what no row explains.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/writer.h"

#include "store/batch_journal.h"
#include "store/collection_resume.h"
#include "store/files.h"
#include "store/orphans.h"
#include "store/recovery.h"
#include "store/rows.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

std::string text_args(const std::string& ws, const std::string& id, const std::string& extra = "") {
  return R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + "\"" + extra + "}";
}

bool is_empty_or_absent(const fs::path& dir) {
  std::error_code ec;
  return !fs::exists(dir) || fs::is_empty(dir, ec);
}

TEST(DeepCopyOrder, AFailedFileCopyLeavesNeitherRowsNorFiles) {
  Store s;
  std::string ws = s.workspace();
  std::string folder = s.create_id(ws, "docs", "folder");
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string id = s.create_id(ws, "f" + std::to_string(i) + ".txt", "file", folder);
    write_text(s.ws_dir(ws) / ".torva/blobs" / id / ("f" + std::to_string(i) + ".txt"), "text");
    files.push_back(id);
  }
  std::string other = s.workspace("O");
  // The target's blob folder cannot be made: every stored-file copy fails.
  write_text(s.ws_dir(other) / ".torva/blobs", "not a folder");
  int64_t rows = s.count("SELECT COUNT(*) FROM resources");
  std::string args = R"({"params":{"resourceId":")" + folder + R"(","targetWorkspaceId":")" + other + R"("}})";
  EXPECT_EQ(s.fail("deep_copy_resource", args).rfind("io: ", 0), 0u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), rows);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts"), rows);
  EXPECT_TRUE(is_empty_or_absent(s.ws_dir(other) / ".torva/manifests/resources"));

  // Once the folder can be made, every copied file row has its stored file
  // and manifest as soon as the copy answers.
  fs::remove(s.ws_dir(other) / ".torva/blobs");
  s.ok("deep_copy_resource", args);
  auto copied = s.db().prepare("SELECT id, name, kind FROM resources WHERE workspace_id = ?1");
  ASSERT_TRUE(copied.ok());
  ASSERT_TRUE(copied->bind_all({other}).ok());
  int checked = 0;
  while (*copied->step()) {
    std::string id = copied->get_text(0);
    EXPECT_TRUE(fs::exists(s.ws_dir(other) / ".torva/manifests/resources" / (id + ".json"))) << id;
    if (copied->get_text(2) != "file") continue;
    EXPECT_EQ(read_file(s.ws_dir(other) / ".torva/blobs" / id / copied->get_text(1)), "text");
    ++checked;
  }
  EXPECT_EQ(checked, 40);
}

class Leftovers : public ::testing::Test {
 protected:
  Store s;
  std::string ws = s.workspace();
  std::string file = s.create_id(ws, "n.md", "file");
  fs::path blob_dir() { return s.ws_dir(ws) / ".torva/blobs" / file; }
  fs::path orphans() { return s.profile_dir() / ".orphans/2026-01-02"; }
  store::OrphanReport collect() { return store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02"); }
  // `n` stored files, each with its row and blob folder, and one blob folder
  // no row names: enough entries for a few batches (512 each) makes a
  // collection that outlasts what happens after its first one.
  void fill_stored_entries(int n) {
    s.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
           "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
           "manifest_path) SELECT 'stored-' || i, ?1, 'file', 'document', 'f.txt', 'f.txt', 't', 't', '' FROM n",
           {ws, int64_t{n}});
    for (int i = 1; i <= n; ++i) fs::create_directories(s.ws_dir(ws) / ".torva/blobs" / ("stored-" + std::to_string(i)));
    write_text(s.ws_dir(ws) / ".torva/blobs/never-committed/a.txt", "a");
  }
};

TEST_F(Leftovers, LookUpNeverTakesATemporaryFile) {
  // A write cut short before its row was stamped: only the temporary file.
  write_text(blob_dir() / "n.md:kw-tmp-20260101T000000Z-abc", "half");
  EXPECT_EQ(s.call("read_resource_text", text_args(ws, file)).body, "\"\"");
  EXPECT_FALSE(fs::exists(blob_dir() / "n.md"));
  // Beside the stored file it is no second candidate either.
  write_text(blob_dir() / "old-name.md", "stored");
  EXPECT_EQ(s.call("read_resource_text", text_args(ws, file)).body, "\"stored\"");
  s.ok("write_resource_text", text_args(ws, file, R"(,"content":"new")"));
  EXPECT_EQ(read_file(blob_dir() / "n.md"), "new");
  EXPECT_EQ(s.count("SELECT size_bytes FROM resources WHERE id = ?1", {file}), 3);
}

TEST_F(Leftovers, AWriteWhoseRowCannotBeStampedKeepsTheFormerText) {
  s.ok("write_resource_text", text_args(ws, file, R"(,"content":"old")"));
  s.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON resources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(s.fail("write_resource_text", text_args(ws, file, R"(,"content":"new text")")),
            "UPDATE resources failed: refused");
  EXPECT_EQ(read_file(blob_dir() / "n.md"), "old");
  EXPECT_EQ(s.count("SELECT size_bytes FROM resources WHERE id = ?1", {file}), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(blob_dir()), fs::directory_iterator()), 1);
}

TEST_F(Leftovers, AStampedWriteIsCompletedAndOtherTemporaryFilesRemoved) {
  s.ok("write_resource_text", text_args(ws, file, R"(,"content":"old")"));
  // Killed after the row was stamped, before the rename.
  s.exec("UPDATE resources SET size_bytes = 5, updated_at = '2026-01-01T10:00:00Z' WHERE id = ?1", {file});
  write_text(blob_dir() / "n.md:kw-tmp-20260101T100000Z-k1", "fresh");
  // Killed before the stamp (another time), and one cut short mid-write.
  write_text(blob_dir() / "n.md:kw-tmp-20251231T100000Z-k2", "never");
  write_text(blob_dir() / "n.md:kw-tmp-20260101T100000Z-k3", "fre");
  write_text(s.ws_dir(ws) / ".torva/manifests/resources/x.json:kw-tmp--k4", "{");
  auto r = collect();
  EXPECT_EQ(r.writes_completed, 1u);
  EXPECT_EQ(r.temp_files_removed, 3u);
  EXPECT_EQ(read_file(blob_dir() / "n.md"), "fresh");
  EXPECT_EQ(std::distance(fs::directory_iterator(blob_dir()), fs::directory_iterator()), 1);
}

TEST_F(Leftovers, UnreferencedFoldersAreSetAsideAndInterruptedMovesCompleted) {
  std::string other = s.workspace("O");
  std::string moved = s.create_id(ws, "moved.txt", "file");
  write_text(blob_dir() / "n.md", "kept");
  // A cross-workspace move killed after its commit: the row is in `other`,
  // the stored file and manifest still in `ws`.
  write_text(s.ws_dir(ws) / ".torva/blobs" / moved / "moved.txt", "moving");
  s.exec("UPDATE resources SET workspace_id = ?1 WHERE id = ?2", {other, moved});
  // An import that never committed, one cut short while staging, a deleted
  // resource's leftovers and a deleted workspace's folder.
  write_text(s.ws_dir(ws) / ".torva/blobs/never-committed/a.txt", "a");
  write_text(s.ws_dir(ws) / ".torva/blobs/.staging-x/3/never-placed/b.txt", "b");
  write_text(s.ws_dir(ws) / ".torva/manifests/resources/gone.json", "{}");
  write_text(s.profile_dir() / "workspaces/deleted-ws/.torva/workspace.json", "{}");

  auto r = collect();
  EXPECT_EQ(r.moves_completed, 2u);
  EXPECT_EQ(r.quarantined, 4u);
  EXPECT_EQ(read_file(s.ws_dir(other) / ".torva/blobs" / moved / "moved.txt"), "moving");
  // The moved manifest says where its row is now.
  std::string moved_manifest = read_file(s.ws_dir(other) / ".torva/manifests/resources" / (moved + ".json"));
  EXPECT_NE(moved_manifest.find("\"workspace_id\": \"" + other + "\""), std::string::npos) << moved_manifest;
  EXPECT_EQ(r.manifests_repaired, 1u);
  EXPECT_EQ(read_file(blob_dir() / "n.md"), "kept");
  EXPECT_EQ(read_file(orphans() / "workspaces" / ws / ".torva/blobs/never-committed/a.txt"), "a");
  EXPECT_EQ(read_file(orphans() / "workspaces" / ws / ".torva/blobs/.staging-x/3/never-placed/b.txt"), "b");
  EXPECT_TRUE(fs::exists(orphans() / "workspaces" / ws / ".torva/manifests/resources/gone.json"));
  EXPECT_TRUE(fs::exists(orphans() / "workspaces/deleted-ws/.torva/workspace.json"));
  EXPECT_FALSE(fs::exists(s.profile_dir() / "workspaces/deleted-ws"));

  // A second collection the same day finds nothing, and a leftover of the
  // same name gets a name of its own beside the first.
  EXPECT_EQ(collect().quarantined, 0u);
  write_text(s.profile_dir() / "workspaces/deleted-ws/x", "again");
  EXPECT_EQ(collect().quarantined, 1u);
  EXPECT_EQ(read_file(orphans() / "workspaces/deleted-ws-1/x"), "again");
}

// A manifest that does not describe its row is written again from it: one
// emptied or cut short by a kill during a write, or one that a kill kept
// from being rewritten after its row changed. One that describes its row
// stays as it is, members the row does not give included.
TEST_F(Leftovers, ManifestsThatDoNotDescribeTheirRowsAreRewrittenFromThem) {
  fs::path manifests = s.ws_dir(ws) / ".torva/manifests/resources";
  auto with = [](std::string_view key, json::Value value) {
    return [key = std::string(key), value](const std::string& fresh) {
      auto m = json::parse(fresh);
      m->as_object().set(key, value);
      return json::to_pretty_text(*m);
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> written;
    bool rewritten;
  } cases[] = {
      {"empty", [](const std::string&) { return std::string(); }, true},
      {"cut short", [](const std::string&) { return std::string("{\n  \"ai\": {"); }, true},
      {"not an object", [](const std::string&) { return std::string("[]"); }, true},
      {"another program's", [](const std::string&) { return std::string("{\"stale\": true}"); }, true},
      {"path before a move", with("rel_path", json::Value("old/place.txt")), true},
      {"parent before a move", with("parent_id", json::Value("old-parent")), true},
      {"workspace before a move", with("workspace_id", json::Value("old-ws")), true},
      {"name before a rename", with("name", json::Value("old.txt")), true},
      {"stored file before a rename", with("storage_path", json::Value(".torva/blobs/x/old.txt")), true},
      {"tags before a change", with("tags", json::Value(json::Array{json::Value("old")})), true},
      {"time before a text write", with("updated_at", json::Value("2020-01-01T00:00:00Z")), false},
      {"size before a text write", with("size", json::Value(int64_t{7})), false},
      {"a member the row does not give", with("sha256", json::Value("ab12")), false},
      {"another sensitivity", with("sensitivity", json::Value("secret")), false},
  };
  std::vector<std::pair<std::string, std::string>> fresh;  // id, the manifest as written from its row
  for (const auto& c : cases) {
    std::string id = s.create_id(ws, std::string(c.name) + ".txt", "file");
    fresh.emplace_back(id, read_file(manifests / (id + ".json")));
    write_text(manifests / (id + ".json"), c.written(fresh.back().second));
  }
  size_t expected = 0;
  for (const auto& c : cases) expected += c.rewritten;
  auto r = collect();
  EXPECT_EQ(r.manifests_repaired, expected);
  EXPECT_EQ(r.quarantined, 0u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [id, text] = fresh[i];
    std::string now = read_file(manifests / (id + ".json"));
    if (cases[i].rewritten) EXPECT_EQ(now, text) << cases[i].name;
    else EXPECT_EQ(now, cases[i].written(text)) << cases[i].name;
  }
  EXPECT_EQ(collect().manifests_repaired, 0u);
}

// The collection compares digests before it looks closer under the lock:
// a manifest as the store writes it has its row's digest, or every
// manifest would be looked at again under the lock.
TEST_F(Leftovers, AManifestAsWrittenHasItsRowsDigest) {
  std::string folder = s.create_id(ws, "docs", "folder");
  std::string tagged = s.create_id(ws, "t.txt", "file", folder);
  s.ok("update_resource", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + tagged +
                              R"(","tags":["a","b"],"description":"d"}})");
  for (const std::string& id : {file, folder, tagged}) {
    auto row = store::read_resource_manifest(s.db(), id);
    ASSERT_TRUE(row.ok());
    auto held = json::parse(read_file(s.ws_dir(ws) / ".torva/manifests/resources" / (id + ".json")));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(store::manifest_digest(*held),
              store::manifest_digest(records::Kind<store::ResourceManifest>::to_value(row->manifest)))
        << json::to_text(*held);
  }
}

// A rename whose commit a kill followed before the stored file was renamed:
// the collection gives the stored file the row's name.
TEST_F(Leftovers, AStoredFileUnderItsFormerNameGetsTheRowsName) {
  write_text(blob_dir() / "before-the-rename.md", "kept");
  collect();
  EXPECT_EQ(read_file(blob_dir() / "n.md"), "kept");
  EXPECT_FALSE(fs::exists(blob_dir() / "before-the-rename.md"));
}

// What killed office work leaves beside a document: copies cut short under
// their temporary names and the office tool's replacement go; whole backups
// and snapshots stay; a row whose size is not its file's takes the file's
// size and time. A temporary file written after the collection began
// belongs to a write under way and stays.
TEST_F(Leftovers, OfficeLeftoversGoAndARowTakesItsFilesSize) {
  s.ok("write_resource_text", text_args(ws, file, R"(,"content":"old")"));
  // The office tool replaced the file; the kill came before the row heard.
  write_text(blob_dir() / "n.md", "changed by the tool");
  fs::last_write_time(blob_dir() / "n.md",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1800000000))));
  const std::vector<std::string> leftovers = {".n.md:docwright-Xq7Ab2", "n.bak-1700000000000.md:kw-tmp--u1",
                                              "n.pre-restore-1700000000001.md:kw-tmp--u2"};
  for (const auto& name : leftovers) write_text(blob_dir() / name, "torn");
  write_text(blob_dir() / "n.bak-1600000000000.md", "old");
  write_text(blob_dir() / "n.pre-restore-1600000000001.md", "old");
  fs::path under_way = blob_dir() / "n.bak-1700000000002.md:kw-tmp--u3";
  write_text(under_way, "being written");
  fs::last_write_time(under_way, fs::file_time_type::clock::now() + std::chrono::hours(1));

  auto r = collect();
  EXPECT_EQ(r.temp_files_removed, leftovers.size());
  EXPECT_EQ(r.sizes_repaired, 1u);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(blob_dir() / name)) << name;
  EXPECT_EQ(read_file(blob_dir() / "n.bak-1600000000000.md"), "old");
  EXPECT_EQ(read_file(blob_dir() / "n.pre-restore-1600000000001.md"), "old");
  EXPECT_TRUE(fs::exists(under_way));
  EXPECT_EQ(s.count("SELECT size_bytes FROM resources WHERE id = ?1", {file}), 19);
  EXPECT_EQ(s.text("SELECT updated_at FROM resources WHERE id = ?1", {file}), "2027-01-15T08:00:00Z");
  EXPECT_EQ(collect().sizes_repaired, 0u);
}

// Rows a lost transaction took with it come back from whole manifests: a
// workspace from its workspace.json, a folder and the file below it from
// theirs. What a deletion's journal names, and what has no whole manifest,
// is set aside as before.
TEST_F(Leftovers, RowsOfLostTransactionsArePutBackFromWholeManifests) {
  std::string other = s.workspace("失而复得");
  std::string folder = s.create_id(ws, "docs", "folder");
  std::string lost = s.create_id(ws, "lost.md", "file", folder);
  std::string deleted = s.create_id(ws, "deleted.md", "file");
  std::string torn = s.create_id(ws, "torn.md", "file");
  std::string elsewhere = s.create_id(other, "there.md", "file");
  auto blob = [&](const std::string& w, const std::string& id, const std::string& name) {
    return s.ws_dir(w) / ".torva/blobs" / id / name;
  };
  write_text(blob(ws, lost, "lost.md"), "text of lost");
  write_text(blob(ws, deleted, "deleted.md"), "gone");
  write_text(blob(ws, torn, "torn.md"), "torn");
  write_text(blob(other, elsewhere, "there.md"), "there");
  write_text(s.ws_dir(ws) / ".torva/manifests/resources" / (torn + ".json"), "{\n  \"ai\": {");
  // A deletion killed after its commit, its journal still there.
  write_text(s.profile_dir() / store::kDeletionJournalsDir / "cut-short", "r " + deleted + "\n");
  std::vector<std::string> ids = {folder, lost, deleted, torn, elsewhere};
  ASSERT_TRUE(store::delete_fts_rows(s.db(), ids).ok());
  for (const auto& id : ids) s.exec("DELETE FROM resources WHERE id = ?1", {id});
  s.exec("DELETE FROM workspaces WHERE id = ?1", {other});

  auto r = collect();
  EXPECT_EQ(r.workspaces_recovered, 1u);
  EXPECT_EQ(r.resources_recovered, 3u);
  EXPECT_EQ(r.quarantined, 4u);  // the deleted and the torn file, each a blob folder and a manifest
  EXPECT_EQ(s.text("SELECT name FROM workspaces WHERE id = ?1", {other}), "失而复得");
  EXPECT_EQ(s.text("SELECT parent_id FROM resources WHERE id = ?1", {lost}), folder);
  EXPECT_EQ(s.count("SELECT size_bytes FROM resources WHERE id = ?1", {lost}), 12);
  EXPECT_EQ(s.count("SELECT child_count FROM resources WHERE id = ?1", {folder}), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE id = ?1", {elsewhere}), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE id IN (?1, ?2)", {deleted, torn}), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), s.count("SELECT COUNT(*) FROM resources_fts"));
  EXPECT_EQ(s.call("read_resource_text", text_args(ws, lost)).body, "\"text of lost\"");
  EXPECT_TRUE(fs::exists(orphans() / "workspaces" / ws / ".torva/blobs" / deleted / "deleted.md"));
  EXPECT_FALSE(fs::exists(s.profile_dir() / store::kDeletionJournalsDir / "cut-short"));

  // A file whose folder did not come back goes to the top level.
  std::string sub = s.create_id(ws, "sub", "folder");
  std::string below = s.create_id(ws, "below.md", "file", sub);
  write_text(blob(ws, below, "below.md"), "below");
  fs::remove(s.ws_dir(ws) / ".torva/manifests/resources" / (sub + ".json"));
  ASSERT_TRUE(store::delete_fts_rows(s.db(), {sub, below}).ok());
  s.exec("DELETE FROM resources WHERE id IN (?1, ?2)", {sub, below});
  EXPECT_EQ(collect().resources_recovered, 1u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE id = ?1 AND parent_id IS NULL", {below}), 1);
}

// Rows put back sit where their manifests can place them in their own
// workspace: under a parent of that workspace at the path that follows from
// it, else at its top level, with every row below them following.
TEST_F(Leftovers, RowsPutBackSitInTheirOwnWorkspaceAtThePathOfWhereTheyAre) {
  std::string other = s.workspace("乙");
  auto manifest = [&](const std::string& w, const std::string& id) {
    return s.ws_dir(w) / ".torva/manifests/resources" / (id + ".json");
  };
  auto forget = [&](const std::vector<std::string>& ids) {
    ASSERT_TRUE(store::delete_fts_rows(s.db(), ids).ok());
    for (const auto& id : ids) s.exec("DELETE FROM resources WHERE id = ?1", {id});
  };
  // A folder whose parent did not come back, with a file below it.
  std::string gone = s.create_id(ws, "gone", "folder");
  std::string mid = s.create_id(ws, "中间", "folder", gone);
  std::string deep = s.create_id(ws, "deep.md", "file", mid);
  write_text(s.ws_dir(ws) / ".torva/blobs" / deep / "deep.md", "deep");
  fs::remove(manifest(ws, gone));
  // A folder whose manifest, moved to the other workspace by a move that a
  // power cut lost, names a parent left in this one.
  std::string keep = s.create_id(ws, "keep", "folder");
  std::string there = s.create_id(other, "there", "folder");
  std::string child = s.create_id(other, "child", "folder", there);
  std::string below = s.create_id(other, "below.md", "file", child);
  write_text(s.ws_dir(other) / ".torva/blobs" / below / "below.md", "below");
  std::string text = read_file(manifest(other, child));
  ASSERT_NE(text.find(there), std::string::npos);
  text.replace(text.find(there), there.size(), keep);
  write_text(manifest(other, child), text);
  forget({gone, mid, deep, child, below});

  EXPECT_EQ(collect().resources_recovered, 4u);
  struct Placed {
    std::string id, workspace, parent, rel_path;
  };
  for (const auto& p : {Placed{mid, ws, "<null>", "中间"}, Placed{deep, ws, mid, "中间/deep.md"},
                        Placed{child, other, "<null>", "child"}, Placed{below, other, child, "child/below.md"}}) {
    SCOPED_TRACE(p.rel_path);
    EXPECT_EQ(s.text("SELECT workspace_id FROM resources WHERE id = ?1", {p.id}), p.workspace);
    EXPECT_EQ(s.text("SELECT parent_id FROM resources WHERE id = ?1", {p.id}), p.parent);
    EXPECT_EQ(s.text("SELECT rel_path FROM resources WHERE id = ?1", {p.id}), p.rel_path);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources_fts WHERE resource_id = ?1 AND rel_path = ?2", {p.id, p.rel_path}),
              1);
    EXPECT_NE(read_file(manifest(p.workspace, p.id)).find(p.rel_path), std::string::npos);
  }
  EXPECT_EQ(s.count("SELECT child_count FROM resources WHERE id = ?1", {keep}), 0);
  EXPECT_EQ(s.count("SELECT child_count FROM resources WHERE id = ?1", {child}), 1);
  EXPECT_EQ(s.count("SELECT child_count FROM resources WHERE id = ?1", {mid}), 1);
}

// A stored file shorter than its row lost bytes in a power cut: the row
// keeps its size, and the file is listed among what is set aside, once.
TEST_F(Leftovers, AStoredFileShorterThanItsRowIsListedAndItsRowKept) {
  s.ok("write_resource_text", text_args(ws, file, R"(,"content":"twelve bytes")"));
  for (const std::string held : {"", "twelve"}) {
    SCOPED_TRACE(held.size());
    write_text(blob_dir() / "n.md", held);
    fs::remove(orphans() / store::kShortFilesListing);
    auto r = collect();
    EXPECT_EQ(r.sizes_repaired, 0u);
    EXPECT_EQ(r.short_files, 1u);
    EXPECT_EQ(s.count("SELECT size_bytes FROM resources WHERE id = ?1", {file}), 12);
    EXPECT_EQ(read_file(blob_dir() / "n.md"), held);
    std::string listed = read_file(orphans() / store::kShortFilesListing);
    EXPECT_NE(listed.find(file), std::string::npos) << listed;
    EXPECT_NE(listed.find(std::to_string(held.size()) + " of 12 bytes"), std::string::npos) << listed;
    EXPECT_EQ(collect().short_files, 0u);
  }
}

// What a batch of new rows (an import, a deep copy) wrote before a kill kept
// it from its commit is whole, manifests included, yet was never the
// person's: the batch's journal has it set aside rather than put back,
// whole or in part, however the journal was written.
TEST_F(Leftovers, FilesOfABatchCutShortBeforeItsCommitAreSetAsideNotPutBack) {
  using Ids = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::function<void(const Ids&)>>> journals = {
      {"synced with its ids (a deep copy)",
       [&](const Ids& ids) { ASSERT_TRUE(store::BatchJournal::begin(s.profile_dir(), ids, store::JournalSync::Now)); }},
      {"noted batch by batch (an import)",
       [&](const Ids& ids) {
         auto journal = store::BatchJournal::begin(s.profile_dir(), {}, store::JournalSync::WithBatch);
         ASSERT_TRUE(journal);
         ASSERT_FALSE(journal->note({ids[0]}));
         ASSERT_FALSE(journal->note({ids[1]}));
       }},
      {"left by an import of an earlier version",
       [&](const Ids& ids) {
         fs::create_directories(s.profile_dir() / store::kOldImportJournalsDir);
         write_text(s.profile_dir() / store::kOldImportJournalsDir / "j", "r " + ids[0] + "\nr " + ids[1] + "\nr 12");
       }},
  };
  int n = 0;
  for (const auto& [how, write_journal] : journals) {
    SCOPED_TRACE(how);
    std::string folder = s.create_id(ws, "copy" + std::to_string(++n), "folder");
    std::string inside = s.create_id(ws, "in.md", "file", folder);
    write_text(s.ws_dir(ws) / ".torva/blobs" / inside / "in.md", "copied");
    write_journal({folder, inside});
    ASSERT_TRUE(store::delete_fts_rows(s.db(), {folder, inside}).ok());
    s.exec("DELETE FROM resources WHERE id IN (?1, ?2)", {folder, inside});

    auto r = collect();
    EXPECT_EQ(r.resources_recovered, 0u);
    EXPECT_EQ(r.quarantined, 3u);  // the folder's manifest, the file's blob folder and manifest
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources WHERE id IN (?1, ?2)", {folder, inside}), 0);
    EXPECT_TRUE(fs::exists(orphans() / "workspaces" / ws / ".torva/blobs" / inside / "in.md"));
    EXPECT_TRUE(is_empty_or_absent(s.profile_dir() / store::kBatchJournalsDir));
    EXPECT_TRUE(is_empty_or_absent(s.profile_dir() / store::kOldImportJournalsDir));
    fs::remove_all(orphans());
  }

  // A copy that answered leaves no journal.
  write_text(blob_dir() / "n.md", "x");
  s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + file + R"(","targetWorkspaceId":")" + ws +
                                 R"(","targetName":"m.md"}})");
  EXPECT_TRUE(is_empty_or_absent(s.profile_dir() / store::kBatchJournalsDir));
}

// A deletion leaves no journal once its files are gone.
TEST_F(Leftovers, ADeletionLeavesNoJournal) {
  write_text(blob_dir() / "n.md", "x");
  s.ok("delete_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + file + R"("]})");
  EXPECT_TRUE(is_empty_or_absent(s.profile_dir() / store::kDeletionJournalsDir));
  s.ok("delete_workspace", R"({"workspaceId":")" + ws + R"("})");
  EXPECT_TRUE(is_empty_or_absent(s.profile_dir() / store::kDeletionJournalsDir));
}

TEST_F(Leftovers, NothingIsTouchedOnceTheProfileIsNoLongerActive) {
  write_text(s.profile_dir() / "workspaces/deleted-ws/x", "x");
  s.profile->dir.lock().value()->reset();
  EXPECT_TRUE(collect().stopped);
  EXPECT_TRUE(fs::exists(s.profile_dir() / "workspaces/deleted-ws/x"));
}

// Background work never holds up what a person asked for: a command sent
// while a large folder is being swept is answered while the sweep goes on.
TEST_F(Leftovers, ACommandSentDuringTheSweepIsAnsweredBeforeItEnds) {
  constexpr int kStored = 1600;
  fill_stored_entries(kStored);

  std::atomic<size_t> judged{0};
  std::atomic<size_t> judged_when_answered{0};
  std::thread command;
  auto r = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", {}, [&](size_t n) {
    judged = n;
    if (command.joinable()) return;
    command = std::thread([&] {
      s.ok("list_resource_children", R"({"workspaceId":")" + ws + R"(","parentId":"none","limit":1})");
      judged_when_answered = judged.load();
    });
  });
  command.join();
  EXPECT_EQ(r.quarantined, 1u);
  EXPECT_GE(judged.load(), static_cast<size_t>(kStored));
  EXPECT_LT(judged_when_answered.load(), judged.load());
}

// Quitting never waits for upkeep: once the program is ending the collection
// stops at its next batch, and its session stays unswept so the next open
// collects again.
TEST_F(Leftovers, ACollectionStopsOnceTheProgramIsEnding) {
  fill_stored_entries(1600);
  // Through the application: the background collection started by an open
  // while the program is ending leaves the folder and the session as they
  // were.
  auto session = std::make_shared<db::IndexSession>();
  s.app.begin_ending();
  store::start_orphan_collection(s.app, *s.state, *s.profile, s.profile_dir(), session);
  s.app.drain_tasks();
  EXPECT_FALSE(session->swept);
  EXPECT_TRUE(fs::exists(s.ws_dir(ws) / ".torva/blobs/never-committed/a.txt"));

  // Asked to end after its first batch, it judges no more.
  std::stop_source ending;
  size_t judged = 0;
  auto r = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", ending.get_token(),
                                  [&](size_t n) {
                                    judged = n;
                                    ending.request_stop();
                                  });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(judged, 512u);
}

// A collection cut short goes on at the next open after the last batch it
// finished when the session that cut it short closed cleanly: nothing can
// have been left behind before that point since, and what lies there is
// neither read nor looked at. After a kill it begins again at the first
// entry. One that finishes leaves no resume point.
TEST_F(Leftovers, ACollectionCutShortResumesAfterACleanCloseAndStartsOverAfterAKill) {
  fill_stored_entries(800);
  fs::path manifests = s.ws_dir(ws) / ".torva/manifests/resources";
  for (int i = 1; i <= 800; ++i) write_text(manifests / fmt::format("stored-{}.json", i), "");
  ASSERT_FALSE(collect().stopped);
  auto count_in = [](const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  };
  size_t blobs = count_in(s.ws_dir(ws) / ".torva/blobs");
  size_t listed = count_in(manifests);
  fs::path resume_point = s.profile_dir() / store::kResumePointFile;
  EXPECT_FALSE(fs::exists(resume_point));

  // Stopped after two batches, the first entries in order: the workspace,
  // every blob folder and the first manifests ("stored-1" among them).
  constexpr size_t kJudged = 2 * 512;
  auto stop_after_two_batches = [&] {
    std::stop_source ending;
    auto r = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", ending.get_token(),
                                    [&](size_t n) {
                                      if (n >= kJudged) ending.request_stop();
                                    });
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(fs::exists(resume_point));
  };
  stop_after_two_batches();
  // Broken after the stop (as only a kill could): one before the resume
  // point, one after it ("stored-99" is the last in order).
  write_text(manifests / "stored-1.json", "");
  write_text(manifests / "stored-99.json", "");
  auto r = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", {}, {},
                                  store::CollectFrom::ResumePoint);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.manifests_read, listed - (kJudged - 1 - blobs));
  EXPECT_EQ(r.manifests_repaired, 1u);
  EXPECT_EQ(read_file(manifests / "stored-1.json"), "");
  EXPECT_NE(read_file(manifests / "stored-99.json"), "");
  EXPECT_FALSE(fs::exists(resume_point));

  // Through the application: the open's session says how the last one closed.
  for (bool closed_cleanly : {true, false}) {
    SCOPED_TRACE(closed_cleanly ? "after a clean close" : "after a kill");
    stop_after_two_batches();
    write_text(manifests / "stored-1.json", "");
    auto session = std::make_shared<db::IndexSession>();
    session->closed_cleanly = closed_cleanly;
    store::start_orphan_collection(s.app, *s.state, *s.profile, s.profile_dir(), session);
    s.app.drain_tasks();
    EXPECT_TRUE(session->swept);
    EXPECT_EQ(read_file(manifests / "stored-1.json").empty(), closed_cleanly);
    EXPECT_FALSE(fs::exists(resume_point));
  }
}

// A resume point means the same entries at every open: it is trusted only
// after a clean close, and a collection from the beginning drops it before
// it begins, so one stopped before its first batch leaves none behind.
TEST_F(Leftovers, ACollectionFromTheBeginningDropsTheResumePoint) {
  fs::path resume_point = s.profile_dir() / store::kResumePointFile;
  write_text(resume_point, R"(["~", 2, "~"])");
  write_text(s.profile_dir() / (std::string(store::kResumePointFile) + ":kw-tmp--half"), "[");
  std::stop_source ending;
  ending.request_stop();
  EXPECT_TRUE(store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", ending.get_token(), {},
                                     store::CollectFrom::ResumePoint)
                  .stopped);
  EXPECT_TRUE(fs::exists(resume_point));
  EXPECT_FALSE(fs::exists(s.profile_dir() / (std::string(store::kResumePointFile) + ":kw-tmp--half")));
  // Past every entry: a resumed collection reads nothing.
  EXPECT_EQ(store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", {}, {},
                                   store::CollectFrom::ResumePoint)
                .manifests_read,
            0u);
  write_text(resume_point, R"(["~", 2, "~"])");
  EXPECT_TRUE(store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", ending.get_token()).stopped);
  EXPECT_FALSE(fs::exists(resume_point));
}

// Reading a million manifests takes minutes: once the program is ending the
// listing reads none.
TEST_F(Leftovers, TheListingReadsNoManifestOnceTheProgramIsEnding) {
  for (int i = 0; i < 300; ++i) write_text(s.ws_dir(ws) / ".torva/manifests/resources" / fmt::format("m{}.json", i), "{}");
  std::stop_source ending;
  ending.request_stop();
  auto r = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02", ending.get_token());
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.manifests_read, 0u);
  EXPECT_EQ(collect().manifests_read, 301u);
}

}  // namespace
}  // namespace kw::test
