/*
 * Tests the import of an old state.json into a profile: first the JSON reader alone, by its exact
 * error texts, then the whole migration. A fixture writes the state file and any blobs into a
 * temporary folder, runs the migration against a fresh index, and the tests compare the report,
 * the database rows and the files left on disk. The last test goes through the command layer
 * instead, where the profile must be chosen before the import is called.
 */
#include <string>

#include <gtest/gtest.h>

#include "index/database.h"
#include "index/legacy_import.h"
#include "json/reader.h"
#include "profile_harness.h"
#include "support/temp_dir.h"

namespace kw::legacy {
namespace {

namespace fs = std::filesystem;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

// Folds success and failure into one string, so a single table can hold both: a list of one
// workspace gives "ok 1", a refusal gives the message with its position.
std::string read_error(std::string_view text) {
  auto r = records::from_json_text<std::vector<LegacyWorkspace>>(text, json::SkippedNesting::Free);
  return r ? "ok " + std::to_string(r->size()) : r.error().text();
}

// One workspace whose nodes nest `depth` levels, the deepest carrying `extra`.
std::string nested_nodes(int depth, const std::string& extra) {
  // Opens three levels before the first node: the outer list, the workspace object and its
  // children list.
  std::string text = R"([{"id":"w","name":"n","type":"t","children":[)";
  for (int i = 0; i < depth; ++i) {
    // The trailing comma is written for the deepest node too, so `extra` must be a complete JSON
    // member and not empty.
    text += R"({"id":"n)" + std::to_string(i) + R"(","name":"x","type":"folder",)";
    if (i + 1 < depth) text += R"("children":[)";
  }
  text += extra;
  // Each pair closes a node and the list holding it. The last pair, added on return, closes the
  // workspace and the outer list.
  for (int i = 0; i < depth; ++i) text += "}]";
  return text + "}]";
}

TEST(LegacyRecords, ReaderRefusals) {
  // Columns count from 1 and point to where the reader gave up: a missing field is reported at the
  // object's closing brace, a repeated one right after its second key. A workspace may also be an
  // array of its fields in order; three are enough and the rest take defaults, two are too few,
  // and a ninth is trailing text.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty list", "[]", "ok 0"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"root object", R"({"id":"w"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"workspace as three texts", R"([["w","n","personal"]])", "ok 1"},
      {"workspace as two texts", R"([["w","n"]])",
       "invalid length 2, expected struct LegacyWorkspace with 8 elements at line 1 column 10"},
      {"workspace without name", R"([{"id":"w","type":"personal"}])", "missing field `name` at line 1 column 29"},
      {"children null", R"([{"id":"w","name":"n","type":"t","children":null}])",
       "invalid type: null, expected a sequence at line 1 column 48"},
      {"node without type", R"([{"id":"w","name":"n","type":"t","children":[{"id":"a","name":"b"}]}])",
       "missing field `type` at line 1 column 66"},
      {"negative size", R"([{"id":"w","name":"n","type":"t","children":[{"id":"a","name":"b","type":"file","rawSizeBytes":-1}]}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 97"},
      {"fractional size", R"([{"id":"w","name":"n","type":"t","children":[{"id":"a","name":"b","type":"file","rawSizeBytes":2.5}]}])",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 98"},
      {"repeated tags", R"([{"id":"w","name":"n","type":"t","children":[{"id":"a","name":"b","type":"file","tags":[],"tags":[]}]}])",
       "duplicate field `tags` at line 1 column 96"},
      {"star as text", R"([{"id":"w","name":"n","type":"t","star":"yes"}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 45"},
      {"unknown key with object", R"([{"id":"w","name":"n","type":"t","createdAt":{"x":[1]}}])", "ok 1"},
      {"missing field after the closing brace", R"([{"id":"w","name":"n"}])", "missing field `type` at line 1 column 22"},
      {"junk after the last field", R"([["a","b","c",null,null,null,null,[] 5]])",
       "trailing characters at line 1 column 38"},
      {"nine elements", R"([["a","b","c",null,null,null,null,[],9]])", "trailing characters at line 1 column 38"},
      {"value under an unknown key nests freely", nested_nodes(62, R"("extra":[[[[[1]]]]])"), "ok 1"},
      {"unknown value must still be well-formed", R"([{"id":"w","name":"n","type":"t","x":[1,}])",
       "expected value at line 1 column 41"},
      {"known values still count", nested_nodes(62, R"("children":[[[[1]]]])"), "recursion limit exceeded at line 1 column 3198"},
  };
  // The depth of 62 sits just under the limit: the deepest node's brace is level 2 + 2 * 62 = 126.
  // Under a known key the first bracket is level 127 and passes, and the second, level 128, is
  // refused at column 3198. Under an unknown key five more brackets reach level 131 and still
  // pass, because skipped values don't count.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.name;
}

// A profile index and a legacy folder beside a state.json.
struct ImportFixture {
  // Member order matters: the paths below are built from this folder, and members are destroyed in
  // reverse, so the database closes before the folder goes.
  TempDir tmp;
  fs::path profile = tmp / "profile";
  fs::path source = tmp / "legacy" / "state.json";
  db::ConnectionPtr db = std::move(db::open_index_database(profile)).value();

  LegacyResult<LegacyMigrationReport> import(std::string_view state) {
    // Writes the state file anew on every call, so a test of a missing source has to call the
    // migration directly.
    write_file(source, state);
    return migrate_legacy_state(*db, source, profile);
  }
  std::string text(std::string_view sql) {
    auto v = db->query_text(sql);
    return v.ok() && *v ? **v : "<none>";
  }
  void blob(std::string_view workspace, std::string_view rel, std::string_view content) {
    write_file(tmp / "legacy" / "workspaces" / workspace / rel, content);
  }
};

// Five resources in three levels, with the optional fields spread out: r1 has a storagePath, r2 a
// relPath and a hash, and r3 a name with ':' and '?' plus the largest signed 64-bit size. The
// second workspace has only the required fields.
constexpr std::string_view kTree = R"([
  {"id":"w1","name":"Work","type":"personal","star":true,"children":[
    {"id":"f1","name":"Docs","type":"folder","children":[
      {"id":"f2","name":"Deep","type":"folder","children":[
        {"id":"r3","name":"c:d?.md","type":"file","tags":["a","b"],"rawSizeBytes":9223372036854775807}]},
      {"id":"r1","name":"a.pdf","type":"file","storagePath":"files/a.pdf","updatedAt":"2024-01-01T00:00:00Z"}]},
    {"id":"r2","name":"b.txt","type":"file","relPath":"custom/b.txt","sha256":"abc","extension":"txt"}]},
  {"id":"w2","name":"Team","type":"shared"}
])";

TEST(LegacyImport, ImportsTheTreeWithReportWarningsAndOrder) {
  ImportFixture f;
  // Only r1 gets a blob, so the report must count one copied and two missing.
  f.blob("w1", "files/a.pdf", "pdf bytes");
  auto r = f.import(kTree);
  ASSERT_TRUE(r.ok()) << r.error().text();
  fs::path legacy = f.tmp / "legacy";
  std::string blobs_r2 = (legacy / "workspaces" / "w1" / ".torva/blobs/r2/b.txt").string();
  // Without a storagePath the blob is looked up under the resource's id and name, with ':' and '?'
  // turned into '_'. The index keeps the name as it was, as the rel_path check below shows.
  std::string blobs_r3 = (legacy / "workspaces" / "w1" / ".torva/blobs/r3/c_d_.md").string();
  // Seven manifests are two workspaces plus five resources; a missing blob costs a warning, not
  // the manifest.
  EXPECT_EQ(records::to_json_text(*r),
            R"({"sourcePath":")" + f.source.string() +
                R"(","alreadyMigrated":false,"workspacesInserted":2,"workspacesSkipped":0,"resourcesInserted":5,)"
                R"("resourcesSkipped":0,"blobsCopied":1,"blobsMissing":2,"manifestsWritten":7,"legacyRenamedTo":")" +
                (legacy / "state.json.legacy").string() + R"(","warnings":["blob missing for resource r2: )" + blobs_r2 +
                R"(","blob missing for resource r3: )" + blobs_r3 + R"("]})");
  EXPECT_FALSE(fs::exists(f.source));
  // Siblings are inserted last first, yet a parent comes before its children: r2 precedes f1, then
  // r1 and f2 follow, then r3. The warnings come in the same order. A given relPath wins over the
  // path built from the names.
  EXPECT_EQ(f.text("SELECT group_concat(id || ':' || COALESCE(parent_id, '-') || ':' || rel_path, ' ') FROM "
                   "(SELECT * FROM resources ORDER BY rowid)"),
            "r2:-:custom/b.txt f1:-:Docs r1:f1:Docs/a.pdf f2:f1:Docs/Deep r3:f2:Docs/Deep/c:d?.md");
  EXPECT_EQ(f.text("SELECT section || star FROM workspaces WHERE id = 'w2'"), "shares0");
  EXPECT_EQ(f.text("SELECT section || star FROM workspaces WHERE id = 'w1'"), "workspaces1");
  EXPECT_EQ(f.text("SELECT tags_json || '|' || size_bytes || '|' || resource_kind FROM resources WHERE id = 'r3'"),
            R"(["a","b"]|9223372036854775807|markdown)");
  // Two columns joined: has_children is 1 and child_count is 2. Only direct children count, so r3,
  // below f2, is left out.
  EXPECT_EQ(f.text("SELECT has_children || child_count FROM resources WHERE id = 'f1'"), "12");
  // The state gives r1 no creation time, so its update time fills both columns.
  EXPECT_EQ(f.text("SELECT created_at || updated_at FROM resources WHERE id = 'r1'"),
            "2024-01-01T00:00:00Z2024-01-01T00:00:00Z");
  EXPECT_EQ(f.text("SELECT tags FROM resources_fts WHERE resource_id = 'r3'"), "a b");
  EXPECT_EQ(read_file(f.profile / "workspaces/w1/files/a.pdf"), "pdf bytes");
  auto manifest = json::parse(read_file(f.profile / "workspaces/w1/.torva/manifests/resources/r2.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->as_object().size(), 17u);
  EXPECT_EQ(*manifest->get("sha256"), json::Value("abc"));
  // The blob of r2 was missing, but its manifest still names the place where it belongs.
  EXPECT_EQ(*manifest->get("storage_path"), json::Value(".torva/blobs/r2/b.txt"));
  EXPECT_EQ(*manifest->get("ai")->get("state"), json::Value("none"));
  auto ws = json::parse(read_file(f.profile / "workspaces/w2/.torva/workspace.json"));
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(*ws->get("section"), json::Value("shares"));
  EXPECT_EQ(*ws->get("icon"), json::Value(""));
}

TEST(LegacyImport, ExistingIdsAreSkippedAndTheirChildrenStillWalked) {
  ImportFixture f;
  // The seeded f1 belongs to another workspace, which shows that an existing resource is
  // recognised by its id alone.
  ASSERT_TRUE(f.db->execute_batch(R"sql(
    INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at)
      VALUES ('w1', 'Kept', 'personal', 'workspaces', 'm', 't', 't');
    INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, manifest_path)
      VALUES ('f1', 'elsewhere', 'folder', 'folder', 'x', 'x', 't', 't', 'm');
  )sql").ok());
  auto r = f.import(kTree);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Set although w2 and four resources are new: here one skipped workspace and one skipped
  // resource go with it.
  EXPECT_TRUE(r->already_migrated);
  EXPECT_EQ(r->workspaces_skipped, 1u);
  EXPECT_EQ(r->workspaces_inserted, 1u);
  EXPECT_EQ(r->resources_skipped, 1u);
  EXPECT_EQ(r->resources_inserted, 4u);
  EXPECT_EQ(f.text("SELECT name FROM workspaces WHERE id = 'w1'"), "Kept");
  // A skipped workspace keeps its row and gets no manifest, but its resources are still imported.
  EXPECT_FALSE(fs::exists(f.profile / "workspaces/w1/.torva/workspace.json"));
  EXPECT_EQ(f.text("SELECT parent_id FROM resources WHERE id = 'r1'"), "f1");
}

TEST(LegacyImport, UnsafeIdsAndStoragePathsAreSkippedWithAWarning) {
  ImportFixture f;
  // The path climbs out of the workspace folder to legacy/outside.txt, so r1's storagePath names a
  // file that really exists; its refusal can't be mistaken for a missing blob.
  f.blob("w1", "../../outside.txt", "secret");
  auto r = f.import(R"([
    {"id":"..","name":"Up","type":"personal","children":[{"id":"x1","name":"x","type":"folder"}]},
    {"id":"a/b","name":"Slash","type":"personal"},
    {"id":"w1","name":"Ok","type":"personal","children":[
      {"id":"../evil","name":"e.txt","type":"file"},
      {"id":"r1","name":"a.txt","type":"file","storagePath":"../../outside.txt"},
      {"id":"r2","name":"b.txt","type":"file","storagePath":"/etc/passwd"},
      {"id":"r3","name":"c.txt","type":"folder","storagePath":"sub/./c"},
      {"id":"r4","name":"d.txt","type":"folder","children":[{"id":"r5","name":"e","type":"folder"}]}]}])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->workspaces_inserted, 1u);
  // Only r4 and r5 remain. The folder x1 falls with its workspace and gets no warning of its own.
  EXPECT_EQ(r->resources_inserted, 2u);
  // Workspaces are warned about in file order, resources last sibling first. A "." part is enough
  // to refuse a storagePath, even on a folder and even where the path would stay inside.
  std::vector<std::string> expected = {
      R"(workspace ".." skipped: its id is not a safe folder name)",
      R"(workspace "a/b" skipped: its id is not a safe folder name)",
      R"(resource "r3" skipped with its children: storagePath "sub/./c" leads outside its workspace folder)",
      R"(resource "r2" skipped with its children: storagePath "/etc/passwd" leads outside its workspace folder)",
      R"(resource "r1" skipped with its children: storagePath "../../outside.txt" leads outside its workspace folder)",
      R"(resource "../evil" skipped with its children: its id is not a safe folder name)",
  };
  EXPECT_EQ(r->warnings, expected);
  EXPECT_FALSE(fs::exists(f.tmp / "outside.txt"));
  // This is where "../../outside.txt" would land if it were applied to w1's folder in the profile.
  EXPECT_FALSE(fs::exists(f.profile / "outside.txt"));
  EXPECT_EQ(f.text("SELECT group_concat(id) FROM resources"), "r4,r5");
}

TEST(LegacyImport, RefusalsWriteNothing) {
  // The size is one above 9223372036854775807. The reader takes it as an unsigned number, so the
  // refusal comes from a later check and names the resource instead of a line and column. The byte
  // 0xff can't occur in UTF-8, so that file fails as a read error before any parsing.
  struct Case {
    const char* name;
    std::string state;
    std::string expected;
  } cases[] = {
      {"oversized size",
       R"([{"id":"w","name":"n","type":"t","children":[{"id":"r","name":"b","type":"file","rawSizeBytes":9223372036854775808}]}])",
       R"(invalid legacy state.json: rawSizeBytes 9223372036854775808 of resource "r" is above the signed 64-bit range)"},
      {"missing name", R"([{"id":"w","type":"t"}])",
       "invalid legacy state.json: missing field `name` at line 1 column 22"},
      {"not utf-8", "[\"\xff\"]", "io: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so the checks for an untouched source, no workspaces folder and an
    // empty table can't be affected by an earlier row.
    ImportFixture f;
    auto r = f.import(c.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.expected);
    EXPECT_TRUE(fs::exists(f.source));
    EXPECT_FALSE(fs::exists(f.profile / "workspaces"));
    EXPECT_EQ(f.text("SELECT COUNT(*) FROM workspaces"), "0");
  }
  // The state file is not written here, only its path is known.
  ImportFixture missing;
  auto r = migrate_legacy_state(*missing.db, missing.source, missing.profile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "legacy state.json not found at " + missing.source.string());
}

TEST(LegacyImport, ExistingLegacyNameKeepsTheSource) {
  ImportFixture f;
  write_file(f.tmp / "legacy" / "state.json.legacy", "older");
  // An empty list is a valid import with zero counts, which leaves the rename as the only step
  // with something to report. Its failure is a warning and a null name, not an error.
  auto r = f.import("[]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(records::to_json_text(*r),
            R"({"sourcePath":")" + f.source.string() +
                R"(","alreadyMigrated":false,"workspacesInserted":0,"workspacesSkipped":0,"resourcesInserted":0,)"
                R"("resourcesSkipped":0,"blobsCopied":0,"blobsMissing":0,"manifestsWritten":0,"legacyRenamedTo":null,)"
                R"("warnings":[")" + (f.tmp / "legacy" / "state.json.legacy").string() +
                R"( already exists; not overwriting source state.json"]})");
  EXPECT_TRUE(fs::exists(f.source));
}

TEST(LegacyImport, CommandUsesTheProfileAndTheDefaultSource) {
  kw::testing::ProfileHarness h;
  // Only the prefix is compared; the rest of the answer doesn't matter here.
  ASSERT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-1"}})").substr(0, 3), "ok ");
  // A path of blanks counts as none given, so the default source is tried. The expected error
  // needs a machine with no file at that place.
  EXPECT_EQ(h.call("migrate_legacy_state", R"({"sourcePath":"   "})"),
            "err legacy state.json not found at " + default_legacy_source().string());
  fs::path source = h.tmp / "old" / "state.json";
  write_file(source, R"([{"id":"w9","name":"Old","type":"personal"}])");
  auto answer = h.call("migrate_legacy_state", R"({"sourcePath":")" + source.string() + R"("})");
  EXPECT_NE(answer.find(R"("workspacesInserted":1)"), std::string::npos) << answer;
  // The workspace lands under the profile chosen above, which the import request itself never
  // names.
  EXPECT_TRUE(fs::exists(h.root() / "profiles" / "user-1" / "workspaces" / "w9" / ".torva" / "workspace.json"));
}

}  // namespace
}  // namespace kw::legacy
