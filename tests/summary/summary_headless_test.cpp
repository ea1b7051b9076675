// A model summary end to end through `kestrelwin --headless` on a real
// file: sign in, import, prepare (messages, content hash, job), finalise
// with a fenced model reply, find the resource by its summary, answer the
// next prepare from the cache, open a new job when forced, and refuse an
// empty reply without storing a version; the resource's AI state follows,
// also past a prepare that the next run finds abandoned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/summary/summarize.h"
#include "index/database.h"
#include "json/reader.h"
#include "json/writer.h"
#include "startup/subprocess.h"
#include "support/temp_dir.h"

namespace kw::summary {
namespace {

namespace fs = std::filesystem;

// Drives one headless child process through the life of a file's summary, then reads the index
// that process wrote. A session sends one JSON request per line and returns the answer with the
// same id, so calls run strictly one after another. The test carries the resource id, content hash
// and job id from one answer into later requests. finish() comes before the database is opened
// directly, and a second session on the same data directory shows what a restart makes of a job
// left running.
class Session {
 public:
  // Both variables point into the test's directory, so a child that follows either one stays out
  // of the user's home. A later session given the same path finds the profile of the earlier one.
  explicit Session(const fs::path& data_home)
      : child_(kw::testing::Child::exec({KW_KESTRELWIN_PATH, "--headless"},
                                        {"XDG_DATA_HOME=" + data_home.string(), "HOME=" + data_home.string()})) {}

  // The answer object ({"ok":...} or {"err":...}) of one request.
  json::Value call(const std::string& cmd, const std::string& args) {
    // Ids count up from 1 and are not reused within a session, which lets the loop below recognise
    // its own answer.
    int id = ++last_id_;
    // args is spliced in as it stands, so it must already be a JSON object. The doubled braces are
    // fmt's escape for literal ones.
    child_.write_line(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    for (;;) {
      std::string line = child_.read_line();
      // An empty line ends the wait with a default value, so ok() and err() fail their expectation
      // instead of looping on.
      if (line.empty()) return {};
      auto answer = json::parse(line);
      // Events and lines that are not JSON can arrive between request and answer; they are skipped
      // without ending the wait.
      if (!answer || answer->get("event")) continue;
      if (answer->get("id") && answer->get("id")->as_int() == id) return *answer;
    }
  }
  json::Value ok(const std::string& cmd, const std::string& args) {
    json::Value a = call(cmd, args);
    // gtest's ASSERT macros need a void function, so a refusal is recorded with EXPECT and the
    // test runs on with a default value.
    const json::Value* v = a.get("ok");
    EXPECT_TRUE(v) << cmd << " -> " << json::to_text(a);
    return v ? *v : json::Value();
  }
  std::string err(const std::string& cmd, const std::string& args) {
    json::Value a = call(cmd, args);
    const json::Value* v = a.get("err");
    EXPECT_TRUE(v && v->is_string()) << cmd << " -> " << json::to_text(a);
    return v && v->is_string() ? v->as_string() : "";
  }
  int finish() {
    std::string diagnostics;
    return child_.finish(diagnostics);
  }

 private:
  kw::testing::Child child_;
  int last_id_ = 0;
};

// The marker names the absent or non-string key, so a failed comparison shows which field was
// wrong.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  return f && f->is_string() ? f->as_string() : "<missing " + std::string(key) + ">";
}

// Quotes and escapes a string for the hand-built requests; the fenced reply holds both quotes and
// line breaks, which would break the JSON if pasted in raw.
std::string json_string(const std::string& s) { return json::to_text(json::Value(s)); }

TEST(SummaryHeadless, ModelSummaryRoundTrip) {
  kw::testing::TempDir dir;
  fs::path file = dir.write("minutes.md", "# 项目例会纪要\n\n会议确认 kestrel 项目 Q2 交付,预算 120 万元。\n");
  Session s(dir.path() / "data");
  s.ok("switch_data_profile", R"({"req":{"profileKey":"user-summary"}})");
  std::string ws = text_of(s.ok("create_workspace", R"({"params":{"name":"AI"}})"), "id");
  json::Value imported = s.ok("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[)" +
                                                             json_string(file.string()) + R"(],"relativePaths":["minutes.md"]})");
  ASSERT_TRUE(imported.is_array() && imported.as_array().size() == 1);
  std::string id = text_of(imported.as_array()[0], "id");
  std::string ids = R"("workspaceId":")" + ws + R"(","resourceId":")" + id + "\"";

  json::Value prepared = s.ok("prepare_summary_input", "{" + ids + R"(,"contextWindow":32768})");
  std::string hash = text_of(prepared, "contentHash");
  // The hash handed to the client is that of the source file's bytes, not of the extracted text or
  // the prompt.
  EXPECT_EQ(hash, compute_content_hash(file).value());
  std::string job = text_of(prepared, "jobId");
  ASSERT_EQ(prepared.get("messages")->as_array().size(), 2u);
  EXPECT_EQ(text_of(prepared.get("messages")->as_array()[0], "content"), kSummarySystemPrompt);
  std::string user = text_of(prepared.get("messages")->as_array()[1], "content");
  // The title is the Markdown heading, not the file name minutes.md.
  EXPECT_TRUE(user.starts_with("【文档标题】: 项目例会纪要\n【文档类型】: text/markdown\n")) << user;
  EXPECT_NE(user.find("预算 120 万元"), std::string::npos) << user;

  // The title "unknown" is a placeholder: it must be gone from both stored forms of the record
  // checked further down.
  std::string reply = "```json\n{\"summary\":\"例会确认 kestrel 项目 Q2 交付。\",\"docType\":\"纪要\","
                      "\"responsible\":[\"项目组\"],\"language\":\"zh-CN\",\"title\":\"unknown\"}\n```";
  json::Value stored = s.ok("finalize_summary_with_llm_output", "{" + ids + R"(,"contentHash":")" + hash +
                                                                    R"(","jobId":")" + job + R"(","model":"qwen",)" +
                                                                    R"("llmContent":)" + json_string(reply) + "}");
  EXPECT_EQ(stored.get("version")->as_int(), 1);
  EXPECT_EQ(text_of(stored, "summaryText"), "例会确认 kestrel 项目 Q2 交付。");

  // The name minutes.md does not contain the query word, so a match on names alone would find
  // nothing here.
  json::Value found = s.ok("search_resource_nodes", R"({"workspaceId":")" + ws + R"(","query":"kestrel"})");
  ASSERT_EQ(found.get("items")->as_array().size(), 1u);
  const json::Value& hit = found.get("items")->as_array()[0];
  EXPECT_EQ(text_of(*hit.get("node"), "id"), id);
  EXPECT_EQ(text_of(*hit.get("node"), "aiState"), "done");
  EXPECT_EQ(text_of(hit, "summary"), "例会确认 kestrel 项目 Q2 交付。");

  // Version 1 answers this prepare. With no job and no messages, the caller has nothing to send to
  // a model and nothing to finalise.
  json::Value cached = s.ok("prepare_summary_input", "{" + ids + "}");
  EXPECT_EQ(cached.get("cached")->get("version")->as_int(), 1);
  EXPECT_TRUE(cached.get("jobId")->is_null());
  EXPECT_TRUE(cached.get("messages")->is_null());

  // The file has not changed, so only the force flag gets past the cached version and opens a
  // second job.
  json::Value forced = s.ok("prepare_summary_input", "{" + ids + R"(,"force":true})");
  std::string job2 = text_of(forced, "jobId");
  EXPECT_NE(job2, job);
  // The reply is two spaces, so blank counts as empty. The refusal also closes job2 as failed,
  // which the state check below relies on.
  EXPECT_EQ(s.err("finalize_summary_with_llm_output", "{" + ids + R"(,"contentHash":")" + hash + R"(","jobId":")" +
                                                          job2 + R"(","model":"qwen","llmContent":"  "})"),
            "finalize_summary_with_llm_output: LLM 返回空 content,拒绝入库");
  EXPECT_EQ(text_of(s.ok("get_resource_metadata", "{" + ids + "}"), "aiState"), "failed");
  // A failed attempt changes the state only; the text of version 1 stays readable.
  EXPECT_EQ(text_of(s.ok("get_file_summary", R"({"resourceId":")" + id + "\"}"), "summaryText"),
            "例会确认 kestrel 项目 Q2 交付。");
  // Prepared and never handed back: the page that held the exchange is gone.
  s.ok("prepare_summary_input", "{" + ids + R"(,"force":true})");
  EXPECT_EQ(text_of(s.ok("get_resource_metadata", "{" + ids + "}"), "aiState"), "processing");
  EXPECT_EQ(s.finish(), 0);

  // The directory is named after the profile key chosen at the start. The child has ended by now,
  // so the rows read here are what it left on disk.
  auto index = db::open_index_database(dir.path() / "data/com.torva.explorer/profiles/user-summary");
  ASSERT_TRUE(index.ok());
  auto& db = **index;
  // One row after three prepares that opened jobs: neither the refused reply nor the unanswered
  // job added a version.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM file_summaries")->value_or(-1), 1);
  // This form has its keys in alphabetical order and wraps the record together with the content
  // hash; archival_json below keeps the record's field order and has no hash.
  EXPECT_EQ(db.query_text("SELECT doc_ir_json FROM file_summaries")->value_or(""),
            R"({"archival":{"docType":"纪要","language":"zh-CN","responsible":["项目组"],)"
            R"("summary":"例会确认 kestrel 项目 Q2 交付。"},"content_hash":")" + hash + "\"}");
  EXPECT_EQ(db.query_text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)})->value_or(""),
            R"({"summary":"例会确认 kestrel 项目 Q2 交付。","docType":"纪要","responsible":["项目组"],"language":"zh-CN"})");
  // The inner query puts the jobs in order of creation before they are joined. Three states for
  // four prepares: the cached one opened no job.
  EXPECT_EQ(db.query_text("SELECT group_concat(state, ',') FROM (SELECT state FROM ai_jobs ORDER BY created_at)")
                ->value_or(""),
            "succeeded,failed,running");

  Session again(dir.path() / "data");
  again.ok("switch_data_profile", R"({"req":{"profileKey":"user-summary"}})");
  // The third job was still running when the first process ended; the new process reports it as
  // failed rather than processing for ever.
  EXPECT_EQ(text_of(again.ok("get_resource_metadata", "{" + ids + "}"), "aiState"), "failed");
  // The folder, audio and image routes finalise without a job.
  again.ok("finalize_summary_with_llm_output",
           "{" + ids + R"(,"contentHash":"h","model":"qwen","llmContent":"例会纪要。"})");
  EXPECT_EQ(text_of(again.ok("get_resource_metadata", "{" + ids + "}"), "aiState"), "done");
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace kw::summary
