#include <gtest/gtest.h>

#include <array>

#include <chrono>

#include "commands/office/docwright.h"
#include "office/office_fixture.h"

namespace kw::office {
namespace {

using namespace std::chrono_literals;
using testing::DocWrightEnv;
using testing::FakeDocWright;
using kw::testing::TempDir;
using kw::testing::write_file;

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string before the change, since setenv and unsetenv may
  // invalidate the pointer getenv returned. A nullopt value means unset for the scope, which
  // differs from set but empty.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // A variable that was absent before is removed again, not left empty. Objects of one scope are
  // destroyed in reverse order, so nested changes to one name unwind correctly.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// A DOCWRIGHT_BIN that names nothing on disk falls through to LOCALAPPDATA. LOCALAPPDATA does not
// fall through: in the fourth row it is set to a folder without the tool, and the result is
// nullopt although XDG_DATA_HOME holds one.
TEST(LocateDocWright, TriesTheVariableThenLocalAppDataThenTheDataFolder) {
  TempDir tmp;
  auto local_bin = tmp.write("local/DocWright/docwright", "");
  auto xdg = tmp.write("xdg/DocWright/docwright", "");
  struct Case {
    std::optional<std::string> bin, local_app_data, xdg_home;
    std::optional<fs::path> found;
  } cases[] = {
      {(tmp / "missing").string(), (tmp / "local").string(), std::nullopt, local_bin},
      {(tmp / "local").string(), (tmp / "local").string(), std::nullopt, tmp / "local"},  // a folder counts
      {std::nullopt, std::nullopt, (tmp / "xdg").string(), xdg},
      {std::nullopt, (tmp / "empty").string(), (tmp / "xdg").string(), std::nullopt},
      {"\xff\xfe", std::nullopt, (tmp / "xdg").string(), xdg},  // not Unicode: unset
  };
  for (const auto& c : cases) {
    // All three variables are set or cleared for each row, so values from the machine running the
    // test cannot decide a result. They are restored before the next row starts.
    EnvVar a("DOCWRIGHT_BIN", c.bin), b("LOCALAPPDATA", c.local_app_data), d("XDG_DATA_HOME", c.xdg_home);
    EXPECT_EQ(locate_docwright_binary(), c.found) << c.bin.value_or("-") << " " << c.local_app_data.value_or("-");
  }
}

// The last extension decides, compared without regard to case: Book1.XLSX gives cell, while
// a.xlsx.bak ends in .bak and gives paragraph. The .xlsm row shows that a similar extension is not
// enough.
TEST(QuerySelector, CellOnlyForWorkbooks) {
  struct Case {
    const char* file;
    const char* selector;
  } cases[] = {{"Book1.XLSX", "cell"}, {"a.xlsx", "cell"}, {"report.docx", "paragraph"}, {"deck.pptx", "paragraph"},
               {"noext", "paragraph"}, {"a.xlsx.bak", "paragraph"}, {"a.xlsm", "paragraph"}};
  for (const auto& c : cases) EXPECT_EQ(query_selector(c.file), c.selector) << c.file;
}

// The test framework builds a new fixture for each test, so recorded calls and scripted replies do
// not carry over. Member order matters: dw needs fake.exe() and doc needs docs, and members are
// initialised in the order they are declared.
struct Bridge : ::testing::Test {
  FakeDocWright fake;
  DocWright dw{fake.exe(), 10s};
  TempDir docs;
  fs::path doc = docs.write("report.docx", "content");
};

TEST_F(Bridge, QueryCommandLineEnvironmentAndHits) {
  // The parent holds 1 here, so the 0 the fake reports at the end shows that the client overrides
  // the variable for the child and does not just pass it on.
  EnvVar culture("DOTNET_SYSTEM_GLOBALIZATION_INVARIANT", "1");
  // Covers the choice of text and the dropping of hits. An empty text falls back to value, so p[2]
  // yields "from value". Entries with an empty or absent path, or with neither text nor value, are
  // dropped. Since data is present, the top-level results are ignored.
  fake.reply("query", R"({"data":{"results":[
      {"path":"/body/p[1]","text":"alpha"},
      {"path":"/body/p[2]","text":"","value":"from value"},
      {"path":"","text":"no path"},
      {"text":"missing path"},
      {"path":"/body/p[3]","text":null,"value":null},
      {"path":"/body/p[4]","text":"beta"}]},
    "results":[{"path":"/top","text":"ignored"}]})");
  auto hits = docwright_query(dw, doc, "a b");
  ASSERT_TRUE(hits.ok()) << hits.error().detail;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : *hits) got.emplace_back(h.path, h.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"/body/p[1]", "alpha"}, {"/body/p[2]", "from value"}, {"/body/p[4]", "beta"}}));
  // The text sought is in a file of the user's alone, gone once the run is
  // over: other accounts can read every command line.
  std::string find_file = fake.input_path("query");
  EXPECT_TRUE(fs::path(find_file).filename().string().starts_with("docwright-find-"));
  // calls() shows the document's own path in second place; the raw command line carries
  // --file-from and a file name there instead, as the raw_calls() test below checks.
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"query " + doc.string() + " paragraph --find-file " + find_file +
                                                   " --json"});
  EXPECT_EQ(fake.input("query"), "a b");
  EXPECT_EQ(fake.input_mode("query"), "600\n");
  EXPECT_FALSE(fs::exists(find_file));
  EXPECT_EQ(fake.culture_variable(), "0\n");
}

// A data object hides the top-level results even when it is empty, but a null data does not.
// Objects may also come as arrays in field order: a hit is path, text, value, so ["p3",null,"v"]
// takes its text from value and ["p2"] is dropped for having none. The whole reply may be such an
// array too, with data first and results second.
TEST_F(Bridge, QueryReplyShapes) {
  struct Case {
    const char* reply;
    std::vector<std::string> paths;
    std::string error;  // start of a json_parse_error detail, when the reply is refused
  } cases[] = {
      {"{}", {}},
      {R"({"data":{},"results":[{"path":"p","text":"t"}]})", {}},
      {R"({"data":null,"results":[{"path":"p","text":"t"}]})", {"p"}},
      {R"({"results":[["p1","t"],["p2"],["p3",null,"v"]]})", {"p1", "p3"}},
      {R"([null,[{"path":"p","value":"v"}]])", {"p"}},
      {"  {\"results\":[]}\n\n", {}},
      {R"({"results":[[]]})", {}, "query json: invalid length 0, expected struct QueryHit with 3 elements"},
      {R"({"results":[["a","b","c","d"]]})", {}, "query json: trailing characters"},
      {R"({"results":[{"path":"p","value":12}]})", {}, "query json: invalid type: integer `12`, expected a string"},
      {R"({"data":"x"})", {}, "query json: invalid type: string \"x\", expected struct QueryData"},
      {R"({"data":{"results":null}})", {}, "query json: invalid type: null, expected a sequence"},
      {"{}\nmore", {}, "query json: trailing characters"},
  };
  for (const auto& c : cases) {
    fake.reply("query", c.reply);
    auto hits = docwright_query(dw, doc, "x");
    if (!c.error.empty()) {
      ASSERT_FALSE(hits.ok()) << c.reply;
      EXPECT_EQ(hits.error().kind, "json_parse_error");
      // Only the start of the detail is compared, so whatever follows the listed text is left
      // unchecked.
      EXPECT_TRUE(hits.error().detail.starts_with(c.error)) << c.reply << " -> " << hits.error().detail;
      continue;
    }
    ASSERT_TRUE(hits.ok()) << c.reply << " -> " << hits.error().detail;
    std::vector<std::string> paths;
    for (const auto& h : *hits) paths.push_back(h.path);
    EXPECT_EQ(paths, c.paths) << c.reply;
  }
}

// The reply is valid JSON, yet exit code 2 makes the query fail: a query needs exit code zero,
// unlike a batch. The whole stderr text goes into the detail, line breaks included. Book1.XLSX was
// not created, so the query itself does not require the document to exist.
TEST_F(Bridge, QueryFailureKinds) {
  fake.reply("query", "{\"results\":[]}", 2, "bad\nmore\n");
  auto nonzero = docwright_query(dw, docs / "Book1.XLSX", "x");
  ASSERT_FALSE(nonzero.ok());
  EXPECT_EQ(nonzero.error().kind, "nonzero_exit");
  EXPECT_EQ(nonzero.error().detail, "query selector=cell exit=2 stderr=bad\nmore\n");

  // A wrong tool path is reported by the call as a spawn_error, not when the client is
  // constructed.
  DocWright missing{docs / "no-such-tool"};
  auto spawn = docwright_query(missing, doc, "x");
  ASSERT_FALSE(spawn.ok());
  EXPECT_EQ(spawn.error().kind, "spawn_error");
  EXPECT_EQ(spawn.error().detail, "spawn docwright failed: No such file or directory (os error 2)");
}

TEST_F(Bridge, BatchInputIsCompactSortedPrivateAndRemoved) {
  fake.reply("batch", R"({"success":true,"data":{"results":[{"success":true,"output":"ok"},{},{"error":"e"}]}})");
  auto commands = json::parse(R"([{"props":{"value":"x","text":"x"},"path":"/p[1]","command":"set"},
                                  {"type":"slide","props":{"layout":"blank","background":"FFFFFF"},"parent":"/","command":"add"}])");
  auto items = docwright_batch(dw, doc, *commands);
  ASSERT_TRUE(items.ok()) << items.error().detail;
  // Keys are sorted at each level, inside props as well, while the commands keep their given
  // order. The input above has its keys out of order so that this shows.
  EXPECT_EQ(fake.input("batch"),
            R"([{"command":"set","path":"/p[1]","props":{"text":"x","value":"x"}},)"
            R"({"command":"add","parent":"/","props":{"background":"FFFFFF","layout":"blank"},"type":"slide"}])");
  EXPECT_EQ(fake.input_mode("batch"), "600\n");
  std::string input = fake.input_path("batch");
  EXPECT_TRUE(fs::path(input).filename().string().starts_with("docwright-batch-"));
  EXPECT_FALSE(fs::exists(input));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"batch " + doc.string() + " --input " + input + " --json"});
  // An item without success counts as failed, so {} becomes {"success":false}. Absent output and
  // error are left out, not written as null.
  EXPECT_EQ(records::to_json_text(*items), R"([{"success":true,"output":"ok"},{"success":false},{"success":false,"error":"e"}])");
}

TEST_F(Bridge, BatchOutcomes) {
  std::string head(300, 'x');
  std::string wide;
  // Each é takes two bytes in UTF-8, so a cut by bytes and a cut by characters give different
  // heads.
  for (int i = 0; i < 5000; ++i) wide += "é";
  struct Case {
    std::string reply;
    int code;
    std::string kind;  // empty: a success
    std::string detail;
    size_t items = 0;
  } cases[] = {
      {"{}", 0, "", "", 0},
      {"[]", 0, "", "", 0},
      {R"({"success":null,"data":{"results":[{"success":true}]}})", 0, "", "", 1},
      {R"({"success":true,"error":"ignored"})", 0, "", "", 0},
      {R"({"data":{"results":[{"success":true}]}})", 3, "", "", 1},  // the exit code is not looked at
      {R"({"success":false,"error":"boom \"x\""})", 0, "batch_top_level_error", R"("boom \"x\"")"},
      {R"({"success":false,"error":{"z":1.50,"a":[true]}})", 0, "batch_top_level_error", R"({"a":[true],"z":1.5})"},
      {R"({"success":false,"error":null})", 4, "batch_top_level_error", "exit=4 stderr=oops\n"},
      {R"({"success":false})", 4, "batch_top_level_error", "exit=4 stderr=oops\n"},
      {R"({"data":{"results":[{"success":null}]}})", 0, "json_parse_error",
       "batch json: invalid type: null, expected a boolean at line 1 column 35; stdout head: "
       R"({"data":{"results":[{"success":null}]}})"},
      {head, 0, "json_parse_error", "batch json: expected value at line 1 column 1; stdout head: " + std::string(200, 'x')},
      {wide, 0, "json_parse_error", ""},
  };
  for (const auto& c : cases) {
    // Each row gets the same stderr, so "oops" appearing only in the two fallback rows shows that
    // it is not added elsewhere.
    fake.reply("batch", c.reply, c.code, "oops\n");
    auto items = docwright_batch(dw, doc, json::Value(json::Array{}));
    if (c.kind.empty()) {
      ASSERT_TRUE(items.ok()) << c.reply << " -> " << items.error().detail;
      EXPECT_EQ(items->size(), c.items) << c.reply;
      continue;
    }
    ASSERT_FALSE(items.ok()) << c.reply;
    EXPECT_EQ(items.error().kind, c.kind) << c.reply;
    // An empty detail means only the kind is checked in this loop; the wide reply's detail is
    // examined after it.
    if (!c.detail.empty()) {
      EXPECT_EQ(items.error().detail, c.detail) << c.reply;
    }
  }
  // The head counts characters, not bytes.
  fake.reply("batch", wide);
  auto items = docwright_batch(dw, doc, json::Value(json::Array{}));
  ASSERT_FALSE(items.ok());
  std::string detail = items.error().detail;
  std::string expected_head;
  // 200 characters are 400 bytes here. A limit of 200 bytes would leave 100 characters and fail
  // the comparison.
  for (int i = 0; i < 200; ++i) expected_head += "é";
  EXPECT_TRUE(detail.ends_with("; stdout head: " + expected_head)) << detail;
}

// A reply that cannot be parsed takes the early error path, and the input file has to be removed
// there too.
TEST_F(Bridge, BatchFilesAreGoneAfterEveryStartedRun) {
  fake.reply("batch", "not json");
  auto items = docwright_batch(dw, doc, json::Value(json::Array{}));
  ASSERT_FALSE(items.ok());
  EXPECT_FALSE(fs::exists(fake.input_path("batch")));
}

TEST_F(Bridge, BatchInputThatCannotBeWrittenStartsNoRun) {
  // Set after the fixture has made its own folders, so only the files created by the call below
  // are affected.
  EnvVar tmp("TMPDIR", (docs / "no-such-folder").string());
  auto items = docwright_batch(dw, doc, json::Value(json::Array{}));
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().kind, "tmp_write_error");
  // The file naming the document is the first the run needs.
  EXPECT_TRUE(items.error().detail.starts_with((docs / "no-such-folder/docwright-file-").string()));
  EXPECT_TRUE(items.error().detail.ends_with(".txt: No such file or directory (os error 2)")) << items.error().detail;
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Bridge, AHungToolIsKilledAtItsDeadline) {
  // The sleep runs as a background child that inherits the script's output. Ending only the script
  // would leave that child alive, and a reader waiting for the end of output could be held for 30
  // seconds.
  fake.script("query", "sleep 30 &\nwait\n");
  fake.script("batch", "sleep 30\n");
  DocWright quick{fake.exe(), 300ms};
  auto started = std::chrono::steady_clock::now();
  auto hits = docwright_query(quick, doc, "x");
  auto items = docwright_batch(quick, doc, json::Value(json::Array{}));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(hits.error().kind, "timeout");
  EXPECT_EQ(hits.error().detail, "docwright did not finish: no answer within 300 ms; the process was killed");
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().kind, "timeout");
  EXPECT_FALSE(fs::exists(fake.input_path("batch")));
  // Two deadlines of 300 ms add up to about 0.6 s. The limit is generous for a slow machine but
  // well below the 30 s that waiting for even one sleep would take.
  EXPECT_LT(elapsed, 10s);
}

// Create hands a nonzero exit back as a normal result with its code and stderr, leaving the
// judgement to the caller. Close gives the caller nothing to check here, even with exit code 9.
TEST_F(Bridge, CreateAndCloseRunTheirCommandLines) {
  fake.reply("create", "", 2, "bad\nmore");
  auto created = docwright_create(dw, docs / "new.pptx");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->exit_code, 2);
  EXPECT_EQ(created->stderr_text, "bad\nmore");
  fake.reply("close", "", 9);
  docwright_close(dw, doc);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create " + (docs / "new.pptx").string(), "close " + doc.string()}));
}

// The stored document's path names its workspace and the document: every
// run finds it in a file of the user's alone, gone once the run is over,
// never on its command line, which other accounts can read.
TEST_F(Bridge, EveryRunNamesItsDocumentInAPrivateFileOnly) {
  fake.reply("query", R"({"results":[]})");
  fake.reply("batch", R"({"success":true})");
  ASSERT_TRUE(docwright_query(dw, doc, "x").ok());
  ASSERT_TRUE(docwright_batch(dw, doc, json::Value(json::Array{})).ok());
  ASSERT_TRUE(docwright_create(dw, docs / "new.pptx").ok());
  docwright_close(dw, doc);
  std::vector<std::string> raw = fake.raw_calls();
  // Must stop the test on a mismatch: the loop uses the same index for the array of four verbs, in
  // the order of the calls above.
  ASSERT_EQ(raw.size(), 4u);
  for (size_t i = 0; i < raw.size(); ++i) {
    // The temporary array dies at the end of the statement, but the pointer taken from it refers
    // to a string literal and stays valid.
    const char* verb = std::array{"query", "batch", "create", "close"}[i];
    EXPECT_TRUE(raw[i].starts_with(std::string(verb) + " --file-from ")) << raw[i];
    EXPECT_EQ(raw[i].find(docs.path().string()), std::string::npos) << raw[i];
    // 13 is the length of " --file-from " with both spaces. If the file name ends the line, find
    // returns npos and the next substr keeps it whole.
    std::string named = raw[i].substr(raw[i].find(" --file-from ") + 13);
    named = named.substr(0, named.find(' '));
    EXPECT_TRUE(fs::path(named).filename().string().starts_with("docwright-file-")) << named;
    EXPECT_FALSE(fs::exists(named)) << named;
  }
  EXPECT_EQ(fake.file_from_mode(), "600\n");
}

TEST_F(Bridge, OutputIsDecodedLossily) {
  // The octal escapes are the bytes 0xFF and 0xC0, which cannot occur in valid UTF-8. Each becomes
  // one U+FFFD, the bytes EF BF BD, and the text around it is kept.
  fake.script("create", "printf 'a\\377b'\nprintf 'c\\300' >&2\n");
  auto created = docwright_create(dw, docs / "new.pptx");
  ASSERT_TRUE(created.ok());
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // preceding escape.
  EXPECT_EQ(created->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(created->stderr_text, "c\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kw::office
