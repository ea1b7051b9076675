/*
 * Checks the document-parsing commands in process, from file-name cleaning and JSON output up to
 * the two entry points that parse by resource id and by path. The resource tests share a fixture
 * that registers its state objects with an app handle, fills an in-memory index with rows and
 * stores blobs in a temporary folder. A resource lookup goes from the index row to a cleaned file
 * name, then to the blob on disk and the parser. Signing in must come before any lookup that is
 * meant to get past the profile check.
 */
#include <gtest/gtest.h>

#include "commands/docparse.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "records/kinds.h"
#include "support/temp_dir.h"

namespace kw::commands {
namespace {

using kw::testing::TempDir;
using kw::testing::write_file;

// Each forbidden character becomes one underscore, however many bytes it takes: U+0080 and U+009F
// are two bytes each, yet together give two underscores. U+00A0 lies just past that control range
// and is kept.
TEST(SanitizeNameStrict, ReplacesReservedAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain 名字.md", "plain 名字.md"},
      {"a:b?c*d\"e<f>g|h/i\\j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x7f", 9), "tab_here_"},
      {"c1\xc2\x80\xc2\x9f end", "c1__ end"},
      {"\xc2\xa0nbsp kept", "\xc2\xa0nbsp kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name_strict(c.in), c.out) << c.in;
}

TEST(ParsedDocumentJson, KeysInOrderWithNullTitles) {
  docparse::ParsedDocument doc;
  doc.mime = "text/plain";
  doc.kind = docparse::DocKind::Txt;
  doc.plain_text = "a \"b\"";
  doc.sections.push_back({0, std::nullopt, "a"});
  doc.sections.push_back({2, "标题", "b"});
  // Metadata is given out of order on purpose: the expected text has the keys sorted. A title that
  // is not set is written as null rather than left out.
  doc.metadata = {{"truncated", "false"}, {"byte_count", "3"}, {"encoding", "utf-8"}};
  EXPECT_EQ(records::to_json_text(doc),
            R"({"mime":"text/plain","kind":"txt","title":null,"plain_text":"a \"b\"","sections":[{"level":0,"title":null,"text":"a"},{"level":2,"title":"标题","text":"b"}],"metadata":{"byte_count":"3","encoding":"utf-8","truncated":"false"}})");
}

// A profile folder with an index holding one file and one folder resource.
struct Fixture {
  TempDir root;
  shell::AppHandle app{shell::HostHooks{}};
  // Both pointers only borrow: the app handle owns the objects, so they stay valid as long as app
  // does.
  AppState* state = nullptr;
  ProfileState* profile = nullptr;

  Fixture() {
    app.manage(std::make_unique<ProfileState>());
    auto st = std::make_unique<AppState>();
    auto db = db::open_memory_database();
    EXPECT_TRUE(db.ok());
    {
      // The block releases the lock before the state is handed to the app and before insert()
      // locks it again.
      auto lock = st->db.lock();
      **lock = std::move(db).value();
    }
    state = st.get();
    app.manage(std::move(st));
    profile = app.try_state<ProfileState>();
    insert("r-file", "notes: draft?.txt", "file");
    insert("r-dir", "Folder", "folder");
    // This name contains U+0085, which cleaning turns into an underscore. No test stores its blob,
    // so it serves the missing-file case.
    insert("r-ctl", "bad\xc2\x85name.txt", "file");
  }

  void insert(const std::string& id, const std::string& name, const std::string& kind) {
    auto db = state->db.lock();
    // The name is bound once and used for both name and rel_path. The kind argument is what
    // separates files from folders; resource_kind is the same for all rows.
    auto r = (**db)->execute(
        "INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, updated_at, "
        "manifest_path) VALUES (?1, 'ws', ?2, 'document', ?3, ?3, 't', 't', 'm')",
        {sqlite::param(id), sqlite::param(kind), sqlite::param(name)});
    EXPECT_TRUE(r.ok());
  }

  void sign_in() {
    auto dir = profile->dir.lock();
    **dir = root.path();
  }

  // The caller passes the name as stored, already cleaned, so a test states for itself which file
  // name the command should look for.
  std::filesystem::path blob(const std::string& id, const std::string& stored_name) {
    return root.path() / "workspaces" / "ws" / ".torva" / "blobs" / id / stored_name;
  }

  // Folds success and failure into one string, so a table row can expect either.
  std::string parse(const std::string& ws, const std::string& id) {
    auto r = doc_parse_resource(app, *state, ws, id);
    return r ? "ok " + r->plain_text : r.error();
  }
};

TEST(DocParseResource, AnswersEachFailureWithItsText) {
  Fixture f;
  // Has to run before sign_in(), while the profile has no folder.
  EXPECT_EQ(f.parse("ws", "r-file"), "请先登录后再操作本地文件");
  f.sign_in();
  // The indexed name "notes: draft?.txt" is stored as "notes_ draft_.txt". The line break and
  // indent in the content come back as a single space.
  write_file(f.blob("r-file", "notes_ draft_.txt"), "hello\n  world");
  struct Case {
    const char* ws;
    const char* id;
    std::string answer;
  } cases[] = {
      {"ws", "r-file", "ok hello world"},
      {"other", "r-file", "doc_parse_resource: resource not found: workspace=other, id=r-file"},
      {"ws", "missing", "doc_parse_resource: resource not found: workspace=ws, id=missing"},
      {"ws", "r-dir", "doc_parse_resource: only file kind supported, got folder"},
      {"ws", "r-ctl",
       "doc_parse_resource: blob file not found at " + f.blob("r-ctl", "bad_name.txt").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(f.parse(c.ws, c.id), c.answer) << c.id;
}

TEST(DocParseResource, UnknownExtensionIsAParseFailure) {
  Fixture f;
  f.sign_in();
  f.insert("r-doc", "old.DOC", "file");
  // The blob exists, so the failure can only come from the parser, which reports the extension in
  // lower case.
  write_file(f.blob("r-doc", "old.DOC"), "x");
  EXPECT_EQ(f.parse("ws", "r-doc"),
            "doc_parse_resource: parse failed: 未识别的文件类型(根据扩展名推断失败): Some(\"doc\")");
}

TEST(DocParsePath, AnswersTheParserTextAlone) {
  TempDir dir;
  // The file does not exist either, yet the answer is about its extension, so that is checked
  // before any reading. The text has no command prefix, unlike the resource command's.
  EXPECT_EQ(doc_parse_path((dir / "missing.xyz").string()).error(),
            "未识别的文件类型(根据扩展名推断失败): Some(\"xyz\")");
  auto missing = doc_parse_path((dir / "missing.txt").string());
  ASSERT_FALSE(missing.ok());
  // Only the prefix is compared, leaving the detail after it free to vary.
  EXPECT_TRUE(missing.error().starts_with("文件读取失败: ")) << missing.error();
}

}  // namespace
}  // namespace kw::commands
