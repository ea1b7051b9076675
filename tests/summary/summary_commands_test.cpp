// The summary commands in process: prepare (hash, cache, job, budget),
// finalise with a model reply, fail a job, the placeholder summary, the
// version store and its read command.
#include <gtest/gtest.h>

#include "metadata/summary_mutations.h"
#include "summary/summary_fixture.h"

namespace kw::test {
namespace {

// The round trip searches the user message for the sentence "Revenue rose 12% in Q2.", so an edit
// here must keep that sentence or change the check with it.
constexpr std::string_view kReport = "# Q2 report\n\nRevenue rose 12% in Q2.\n";
// sha256 of kReport.
std::string hash_of(const fs::path& p) { return summary::compute_content_hash(p).value(); }

// Takes the members without their outer braces and wraps them in a fenced JSON block, the form
// whose fields finalise reads. Text without a fence, such as "Just prose.", becomes the whole
// summary instead.
std::string reply(const std::string& summary_json_members) { return "```json\n{" + summary_json_members + "}\n```"; }

// `more` adds members; a `model` among them stands in for the default "m1".
std::string finalize_args(const SummaryStore& s, const std::string& ws, const std::string& id, const std::string& hash,
                          const std::string& job, const std::string& content, const std::string& more = "") {
  std::string model = more.find(R"("model":)") == std::string::npos ? R"(,"model":"m1")" : "";
  // `job` is spliced in as raw JSON, so a caller passes either `null` or an id with its quotes
  // already on. `content` is escaped by the JSON writer and may hold line breaks and quotes; `ws`,
  // `id` and `hash` are not escaped, so they must need no escaping.
  return R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + R"(","contentHash":")" + hash + R"(","jobId":)" +
         job + model + R"(,"llmContent":)" + json::to_text(json::Value(content)) + more + "}";
}

// One row of ai_jobs as the tests see it. A NULL error message reads as "<null>", which keeps it
// apart from a stored empty string; the tests depend on that difference.
struct Job {
  std::string state;
  std::string error;
};

Job job(SummaryStore& s, const std::string& id) {
  return {s.text("SELECT state FROM ai_jobs WHERE id = ?1", {sqlite::param(id)}),
          s.text("SELECT error_message FROM ai_jobs WHERE id = ?1", {sqlite::param(id)})};
}

// Takes one file through prepare, finalise, a cache hit, a forced prepare and an empty reply. Each
// stage builds on the rows the last one left, so the counts and versions hold only in this order.
TEST(PrepareSummary, RoundTripWithCacheForceAndEmptyReply) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "report.md", std::string(kReport));
  std::string hash = hash_of(s.blob(ws, id, "report.md"));

  json::Value prepared = s.ok("prepare_summary_input", s.args(ws, id));
  // A null `cached` is the answer for a miss. Only then do the messages, the content hash and the
  // job id carry values; the hit further down has the three of them null.
  EXPECT_TRUE(prepared.get("cached")->is_null());
  ASSERT_EQ(prepared.get("messages")->as_array().size(), 2u);
  EXPECT_NE(str(prepared.get("messages")->as_array()[1], "content").find("Revenue rose 12% in Q2."), std::string::npos);
  EXPECT_EQ(str(prepared, "contentHash"), hash);
  std::string job1 = str(prepared, "jobId");
  EXPECT_EQ(job(s, job1).state, "running");
  EXPECT_EQ(s.text("SELECT ai_state FROM resources WHERE id = ?1", {sqlite::param(id)}), "processing");

  // The values are chosen to be tidied on the way in: the title "N/A" is dropped altogether, and "
  // Public " is trimmed and lowercased to "public". Both stored forms below show the result.
  std::string model_reply =
      reply(R"("summary":"Revenue rose.","title":"N/A","subjects":["finance"],"classification":" Public ")");
  auto finalized = s.call("finalize_summary_with_llm_output", finalize_args(s, ws, id, hash, "\"" + job1 + "\"", model_reply));
  ASSERT_TRUE(finalized.ok) << finalized.body;
  json::Value stored = *json::parse(finalized.body);
  EXPECT_EQ(stored.get("version")->as_int(), 1);
  EXPECT_EQ(str(stored, "summaryText"), "Revenue rose.");
  EXPECT_EQ(str(stored, "modelId"), "m1");
  // An unknown token count is left out of the answer, not sent as null, so the lookup gives no
  // value at all.
  EXPECT_EQ(stored.get("tokensIn"), nullptr);
  // Both columns are compared as exact text, so member order matters. The snapshot has its keys in
  // alphabetical order, while archival_json keeps summary, subjects, classification. The
  // snapshot's content_hash is what lets a later prepare recognise the same content.
  EXPECT_EQ(s.text("SELECT doc_ir_json FROM file_summaries WHERE resource_id = ?1", {sqlite::param(id)}),
            R"({"archival":{"classification":"public","subjects":["finance"],"summary":"Revenue rose."},)"
            R"("content_hash":")" + hash + "\"}");
  EXPECT_EQ(s.text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)}),
            R"({"summary":"Revenue rose.","subjects":["finance"],"classification":"public"})");
  EXPECT_EQ(s.count("SELECT summary_version FROM resources WHERE id = ?1", {sqlite::param(id)}), 1);
  EXPECT_EQ(s.text("SELECT summary_updated_at FROM resources WHERE id = ?1", {sqlite::param(id)}),
            str(stored, "createdAt"));
  EXPECT_EQ(s.text("SELECT summary FROM resources_fts WHERE resource_id = ?1", {sqlite::param(id)}), "Revenue rose.");
  EXPECT_EQ(job(s, job1).state, "succeeded");
  EXPECT_EQ(job(s, job1).error, "<null>");
  EXPECT_EQ(s.text("SELECT ai_state FROM resources WHERE id = ?1", {sqlite::param(id)}), "done");

  // The hit must repeat the finalise answer byte for byte inside `cached`. It opens no job either,
  // so the count stays at the one job from the first prepare.
  auto cached = s.call("prepare_summary_input", s.args(ws, id));
  EXPECT_EQ(cached.body, R"({"cached":)" + finalized.body + R"(,"messages":null,"contentHash":null,"jobId":null})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_jobs"), 1);

  // The content and its hash are unchanged, so without `force` this would be another hit. Forcing
  // skips the stored summary and opens a second job with an id of its own.
  json::Value forced = s.ok("prepare_summary_input", s.args(ws, id, R"(,"force":true)"));
  EXPECT_TRUE(forced.get("cached")->is_null());
  EXPECT_EQ(str(forced, "contentHash"), hash);
  std::string job2 = str(forced, "jobId");
  EXPECT_NE(job2, job1);

  const std::string refusal = "finalize_summary_with_llm_output: LLM 返回空 content,拒绝入库";
  // A reply of nothing but white space counts as empty. The refusal is returned to the caller and
  // also written to the job, and the resource turns to "failed" although its version 1 summary is
  // still there.
  EXPECT_EQ(s.fail("finalize_summary_with_llm_output", finalize_args(s, ws, id, hash, "\"" + job2 + "\"", " \n ")),
            refusal);
  EXPECT_EQ(job(s, job2).state, "failed");
  EXPECT_EQ(job(s, job2).error, refusal);
  EXPECT_EQ(s.text("SELECT ai_state FROM resources WHERE id = ?1", {sqlite::param(id)}), "failed");
  // With no job to mark, the refusal reads the same. Neither refused call may leave a summary row
  // or move the version, hence the two counts that follow.
  EXPECT_EQ(s.fail("finalize_summary_with_llm_output", finalize_args(s, ws, id, hash, "null", "")), refusal);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_summaries"), 1);
  EXPECT_EQ(s.count("SELECT summary_version FROM resources WHERE id = ?1", {sqlite::param(id)}), 1);
}

TEST(PrepareSummary, CacheFindsNewestVersionOfTheSameContent) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "a.txt", "content A");
  fs::path blob = s.blob(ws, id, "a.txt");
  // Finalises without a job. The caller gives the hash, so each summary is tied to the content the
  // blob held when that hash was taken.
  auto finalize = [&](const std::string& hash, const std::string& text) {
    return s.ok("finalize_summary_with_llm_output",
                finalize_args(s, ws, id, hash, "null", reply(R"("summary":")" + text + "\"")));
  };
  std::string a = hash_of(blob);
  finalize(a, "first A");
  finalize(a, "second A");
  write_text(blob, "content B");
  finalize(hash_of(blob), "B");
  s.ok("summarize_file", s.args(ws, id));  // a placeholder carries no snapshot
  // Restoring the first bytes restores hash `a`. Versions 1 and 2 carry it, 3 belongs to content B
  // and 4 is the placeholder, so the search must pass over the two newest rows and settle on 2,
  // the later of the matches.
  write_text(blob, "content A");
  json::Value hit = s.ok("prepare_summary_input", s.args(ws, id));
  EXPECT_EQ(str(*hit.get("cached"), "summaryText"), "second A");
  EXPECT_EQ(hit.get("cached")->get("version")->as_int(), 2);
}

TEST(PrepareSummary, Refusals) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string folder = s.create_id(ws, "docs", "folder");
  std::string missing = s.create_id(ws, "gone.txt", "file");
  fs::remove_all(s.blob(ws, missing, "gone.txt").parent_path());
  std::string dir_blob = s.create_id(ws, "dir.txt", "file");
  fs::remove(s.blob(ws, dir_blob, "dir.txt"));
  // A folder standing where the blob should be gets past the check that the path exists and fails
  // only when it is read for hashing. That gives a different error from the missing blob above.
  fs::create_directories(s.blob(ws, dir_blob, "dir.txt"));
  std::string unknown_ext = s.file(ws, "data.bin", "\x01\x02");
  std::string colon = s.file(ws, "a:b.txt", "colon");
  struct Row {
    std::string name, args, error;
  } rows[] = {
      {"unknown id", s.args(ws, "nope"), "resource not found: workspace=" + ws + ", id=nope"},
      {"other workspace", s.args("workspace-x", colon), "resource not found: workspace=workspace-x, id=" + colon},
      {"folder", s.args(ws, folder), "prepare_summary_input: only file kind supported, got folder"},
      {"missing blob", s.args(ws, missing),
       "prepare_summary_input: blob file not found at " + s.blob(ws, missing, "gone.txt").string()},
      {"folder at the blob path", s.args(ws, dir_blob), "prepare_summary_input: sha256 failed: Is a directory (os error 21)"},
      {"unknown extension", s.args(ws, unknown_ext),
       R"(prepare_summary_input: parse failed: 未识别的文件类型(根据扩展名推断失败): Some("bin"))"},
  };
  for (const Row& r : rows) EXPECT_EQ(s.fail("prepare_summary_input", r.args), r.error) << r.name;
  // A refused prepare must not leave a running job behind. This count has to come before the
  // prepare of "a:b.txt", which succeeds and opens one.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_jobs"), 0);
  // The stored name of "a:b.txt" is "a_b.txt".
  ASSERT_TRUE(fs::exists(s.blob(ws, colon, "a_b.txt")));
  EXPECT_FALSE(s.ok("prepare_summary_input", s.args(ws, colon)).get("jobId")->is_null());

  SummaryStore signed_out(false);
  EXPECT_EQ(signed_out.fail("prepare_summary_input", signed_out.args("w", "r")), "请先登录后再操作本地文件");
  // Poisoning comes last for this store, since prepare then answers with the lock error even for a
  // file it accepted a moment ago.
  s.state->db.poison_for_test();
  EXPECT_EQ(s.fail("prepare_summary_input", s.args(ws, colon)),
            "db lock poisoned: poisoned lock: another task failed inside");
}

// The parse runs beside the hash even when stored summaries may answer,
// and is dropped on a hit: a hit answers whatever the parse would give,
// while a miss (the content changed) or a forced prepare reports the
// parse's failure as before, and a hash failure still comes first.
TEST(PrepareSummary, HitIgnoresTheParseAndMissReportsIt) {
  SummaryStore s;
  std::string ws = s.workspace();
  // Files of 1 MiB and more are parsed beside the hash, smaller ones after it.
  auto large = [](std::string head, std::string_view unit) {
    while (head.size() < (2u << 20)) head += unit;
    // Units are added whole until the text reaches 2 MiB, twice the size at which parsing moves
    // beside the hash. The CSV case therefore always ends on a complete row.
    return head;
  };
  // An empty `miss_error` means the file parses, so a miss must succeed. Otherwise it is the exact
  // error a miss must give. Small and large versions of each kind must behave alike, whichever way
  // the parse is scheduled.
  const struct {
    std::string name, file_name, bytes, miss_error;
  } cases[] = {
      {"unknown type", "data.bin", "\x01\x02",
       R"(prepare_summary_input: parse failed: 未识别的文件类型(根据扩展名推断失败): Some("bin"))"},
      {"large, unknown type", "big.bin", large("\x01", "\x02"),
       R"(prepare_summary_input: parse failed: 未识别的文件类型(根据扩展名推断失败): Some("bin"))"},
      {"damaged pdf", "broken.pdf", "%PDF-1.4 no objects",
       "prepare_summary_input: parse failed: PDF 解析失败: not a readable PDF document"},
      {"large, damaged pdf", "big.pdf", large("%PDF-1.4 ", "no objects "),
       "prepare_summary_input: parse failed: PDF 解析失败: not a readable PDF document"},
      {"csv", "table.csv", "a,b\n1,2\n", ""},
      {"large csv", "big.csv", large("a,b\n", "1,quoted \"text\" here\n"), ""},
  };
  for (const auto& c : cases) {
    std::string id = s.file(ws, c.file_name, c.bytes);
    std::string hash = hash_of(s.blob(ws, id, c.file_name));
    auto finalize = [&](const std::string& content_hash, const std::string& text) {
      s.ok("finalize_summary_with_llm_output",
           finalize_args(s, ws, id, content_hash, "null", reply(R"("summary":")" + text + "\"")));
    };
    // Runs a prepare that cannot be answered from the cache, either because no stored hash matches
    // or because `more` forces it, and checks the outcome against the case's `miss_error`.
    auto miss = [&](const std::string& more) {
      auto r = s.call("prepare_summary_input", s.args(ws, id, more));
      if (c.miss_error.empty()) {
        EXPECT_TRUE(r.ok) << c.name << ": " << r.body;
        if (r.ok) {
          EXPECT_EQ(str(*json::parse(r.body), "contentHash"), hash) << c.name;
        }
      } else {
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.body, c.miss_error) << c.name;
      }
    };
    // Stores a summary under a hash the file does not have. There is now a stored summary to
    // consult, yet none that matches, so prepare has to fall through to the parse result.
    finalize("0123456789abcdef", "other content");
    int64_t jobs = s.count("SELECT COUNT(*) FROM ai_jobs");
    miss("");
    // A parse failure must be found before the job is inserted: the count grows by one for a file
    // that parses and stays put for one that does not.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_jobs"), jobs + (c.miss_error.empty() ? 1 : 0)) << c.name;
    finalize(hash, "this content");
    // Now the real hash is stored, and even the damaged PDF and the unknown type answer with it.
    // Forcing the same file just after brings the parse error back.
    json::Value hit = s.ok("prepare_summary_input", s.args(ws, id));
    ASSERT_FALSE(hit.get("cached")->is_null()) << c.name;
    EXPECT_EQ(str(*hit.get("cached"), "summaryText"), "this content") << c.name;
    miss(R"(,"force":true)");
  }

  std::string dir_blob = s.create_id(ws, "dir.txt", "file");
  s.ok("finalize_summary_with_llm_output", finalize_args(s, ws, dir_blob, "0123", "null", "older"));
  fs::remove(s.blob(ws, dir_blob, "dir.txt"));
  fs::create_directories(s.blob(ws, dir_blob, "dir.txt"));
  EXPECT_EQ(s.fail("prepare_summary_input", s.args(ws, dir_blob)),
            "prepare_summary_input: sha256 failed: Is a directory (os error 21)");
}

TEST(PrepareSummary, BudgetReachesTheUserMessage) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "long.txt", std::string(9000, 'x'));
  auto user = [&](const std::string& more) {
    json::Value v = s.ok("prepare_summary_input", s.args(ws, id, more));
    return str(v.get("messages")->as_array()[1], "content");
  };
  // By default the message keeps 8000 of the 9000 characters and says that 1000 were left out. A
  // window of 8192 with nothing reserved has room for the whole text.
  EXPECT_TRUE(user("").ends_with("(共 9000 字,后续 1000 字已省略)"));
  EXPECT_TRUE(user(R"(,"contextWindow":8192,"promptTemplateReserve":0)").ends_with(std::string(9000, 'x')));
  // The largest window less the smallest reserve does not fit in 64 bits, so a plain subtraction
  // would overflow. The extreme pair must still count as a huge budget and leave the text uncut.
  EXPECT_TRUE(user(R"(,"contextWindow":9223372036854775807,"promptTemplateReserve":-9223372036854775808)")
                  .ends_with(std::string(9000, 'x')));
}

TEST(FinalizeSummary, RecordsKindsAndFailures) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "a.txt", "text");
  // Seeds a marker to show which replies touch the column: the prose reply has no fields to store
  // and leaves it alone, the JSON reply after it replaces it.
  s.exec("UPDATE resources SET archival_json = 'earlier' WHERE id = ?1", {sqlite::param(id)});

  json::Value prose = s.ok("finalize_summary_with_llm_output", finalize_args(s, ws, id, "h1", "null", "Just prose."));
  EXPECT_EQ(str(prose, "summaryText"), "Just prose.");
  EXPECT_EQ(s.text("SELECT doc_ir_json FROM file_summaries WHERE version = 1"), R"({"content_hash":"h1"})");
  EXPECT_EQ(s.text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)}), "earlier");

  // Versions are counted per kind, so the first folder summary is 1 beside the file's own 1. An
  // empty model name is kept as an empty string, not dropped.
  json::Value folder = s.ok("finalize_summary_with_llm_output",
                            finalize_args(s, ws, id, "h2", "null", reply(R"("summary":"folder view")"),
                                          R"(,"summaryKind":"folder","model":"")"));
  EXPECT_EQ(str(folder, "summaryKind"), "folder");
  EXPECT_EQ(folder.get("version")->as_int(), 1);
  EXPECT_EQ(str(folder, "modelId"), "");
  EXPECT_EQ(s.count("SELECT summary_version FROM resources WHERE id = ?1", {sqlite::param(id)}), 1);
  // Only a summary of kind "file" feeds the search text, so the prose stays. The archival fields,
  // in contrast, are taken from the folder reply too.
  EXPECT_EQ(s.text("SELECT summary FROM resources_fts WHERE resource_id = ?1", {sqlite::param(id)}), "Just prose.");
  EXPECT_EQ(s.text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)}),
            R"({"summary":"folder view"})");

  // A job can be inserted for a resource that does not exist. That lets finalise get as far as
  // storing the summary, fail there, and record the same error text on the job.
  std::string job_id = *summary::insert_summary_job(s.db(), ws, "nope");
  EXPECT_EQ(s.fail("finalize_summary_with_llm_output",
                   finalize_args(s, ws, "nope", "h", "\"" + job_id + "\"", "text")),
            "finalize_summary_with_llm_output: put_file_summary failed: resource not found: nope");
  EXPECT_EQ(job(s, job_id).error, "finalize_summary_with_llm_output: put_file_summary failed: resource not found: nope");
  EXPECT_EQ(s.fail("finalize_summary_with_llm_output",
                   finalize_args(s, ws, id, "h", "null", "text", R"(,"summaryKind":"File")")),
            "finalize_summary_with_llm_output: put_file_summary failed: validation: summary_kind must be one of "
            "'file'/'folder'/'chunk', got 'File'");
  EXPECT_NE(s.fail("finalize_summary_with_llm_output", R"({"resourceId":"x","contentHash":"h","model":"m","llmContent":"t"})"),
            "");
}

TEST(SummaryJobs, StatesAndErrorTexts) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "a.txt", "x");
  std::string a = *summary::insert_summary_job(s.db(), ws, id);
  std::string b = *summary::insert_summary_job(s.db(), ws, id);
  EXPECT_NE(a, b);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_jobs WHERE state = 'running' AND job_kind = 'summary'"), 2);
  std::string created = s.text("SELECT created_at FROM ai_jobs WHERE id = ?1", {sqlite::param(a)});

  // The command answers null each time it is used here: for a known job, an unknown one, a
  // poisoned database and a signed-out store. What really happened shows only in the ai_jobs rows.
  auto fail = [&](const std::string& job_id, const std::string& error) {
    auto answer = s.call("fail_summary_job", R"({"jobId":")" + job_id + R"(","error":)" +
                                                 json::to_text(json::Value(error)) + "}");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, "null");
  };
  // Errors are cut at 2000 characters, not bytes: 2001 letters lose one, while 2000 three-byte
  // characters, 6000 bytes in all, are kept whole. An empty error is stored as an empty string,
  // not as NULL.
  struct Row {
    const char* name;
    std::string error;
    std::string stored;
  } rows[] = {
      {"2001 characters", std::string(2001, 'e'), std::string(2000, 'e')},
      {"2000 three-byte characters", [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "错";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "错";
         return t;
       }()},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    fail(a, r.error);
    EXPECT_EQ(job(s, a).state, "failed") << r.name;
    EXPECT_EQ(job(s, a).error, r.stored) << r.name;
  }
  // Success clears the error the failures left and leaves the creation time as it was.
  summary::set_summary_job_state(s.db(), a, true, std::nullopt);
  EXPECT_EQ(job(s, a).state, "succeeded");
  EXPECT_EQ(job(s, a).error, "<null>");
  EXPECT_EQ(s.text("SELECT created_at FROM ai_jobs WHERE id = ?1", {sqlite::param(a)}), created);

  // An unknown id must not create a row. Job `a` has succeeded and `b` is still running at this
  // point, so the count of failed jobs is exactly zero.
  fail("unknown", "x");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ai_jobs WHERE state = 'failed'"), 0);
  s.state->db.poison_for_test();
  fail(b, "x");
  SummaryStore signed_out(false);
  EXPECT_EQ(signed_out.call("fail_summary_job", R"({"jobId":"j","error":"e"})").body, "null");
}

// The resource's AI state is its latest outcome; a "processing" that an
// earlier run left behind reads as the outcome before it once the profile
// is opened again.
TEST(SummaryJobs, AiStateFollowsTheLatestOutcome) {
  SummaryStore s;
  std::string ws = s.workspace();
  enum class Step { Prepare, Fail, Finalize };
  // Each row plays its steps on a file of its own and gives the state before and after settling.
  // With Prepare, Fail, Finalize, Prepare, the open job shows "processing"; settling drops it and
  // the later summary wins over the earlier failure, giving "done".
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string before_settle;
    std::string after_settle;
  } rows[] = {
      {"a failure, then a summary without a job", {Step::Prepare, Step::Fail, Step::Finalize}, "done", "done"},
      {"a summary, then a failure", {Step::Finalize, Step::Prepare, Step::Fail}, "failed", "failed"},
      {"abandoned with nothing before", {Step::Prepare}, "processing", "none"},
      {"abandoned after a summary", {Step::Finalize, Step::Prepare}, "processing", "done"},
      {"abandoned after a failure", {Step::Prepare, Step::Fail, Step::Prepare}, "processing", "failed"},
      {"abandoned after a failure and a later summary", {Step::Prepare, Step::Fail, Step::Finalize, Step::Prepare},
       "processing", "done"},
      {"abandoned after a summary and a later failure", {Step::Finalize, Step::Prepare, Step::Fail, Step::Prepare},
       "processing", "failed"},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    std::string id = s.file(ws, std::string(r.name) + ".txt", "text of " + std::string(r.name));
    std::string job_id;
    for (Step step : r.steps) {
      switch (step) {
        case Step::Prepare:
          // Forced, so that a new job is opened whatever summaries exist. Its id is kept for the
          // next Fail step, which therefore needs a Prepare before it in the row.
          job_id = str(s.ok("prepare_summary_input", s.args(ws, id, R"(,"force":true)")), "jobId");
          break;
        case Step::Fail:
          s.ok("fail_summary_job", R"({"jobId":")" + job_id + R"(","error":"model down"})");
          break;
        case Step::Finalize:
          // No job id is passed, so the outcome has to be recorded from the summary itself; a row
          // that looked only at jobs would still read as failed.
          s.ok("finalize_summary_with_llm_output", finalize_args(s, ws, id, "h", "null", "A summary."));
          break;
      }
    }
    EXPECT_EQ(str(s.ok("get_resource_metadata", s.args(ws, id)), "aiState"), r.before_settle) << r.name;
    ids.push_back(id);
  }
  // One call settles the whole store, after all rows have been played. Files in different states
  // sit side by side, and each must come out with its own outcome.
  summary::settle_abandoned_summaries(s.db());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(str(s.ok("get_resource_metadata", s.args(ws, ids[i])), "aiState"), rows[i].after_settle) << rows[i].name;
  }
}

TEST(SummaryStore, VersionsValidationAndRead) {
  SummaryStore s;
  std::string ws = s.workspace();
  std::string id = s.file(ws, "a.txt", "x");
  auto put = [&](std::string kind, std::string text, std::string rid = "") {
    return summary::put_file_summary(s.db(), {rid.empty() ? id : rid, std::move(kind), std::move(text)});
  };
  // The rows pin the order of the checks: the first is wrong in text, kind and resource and
  // reports the text, the second reports the kind, and only a valid text and kind reach the
  // resource lookup.
  struct Bad {
    std::string kind, text, resource, error;
  } bad[] = {
      {"nope", "", "unknown", "validation: summary_text must not be empty"},
      {"File", "t", "", "validation: summary_kind must be one of 'file'/'folder'/'chunk', got 'File'"},
      {"file", "t", "unknown", "resource not found: unknown"},
  };
  for (const Bad& b : bad) EXPECT_EQ(put(b.kind, b.text, b.resource).error().text(), b.error) << b.error;

  // Numbering starts at 1, so the refused puts above used up no version.
  for (int v = 1; v <= 3; ++v) EXPECT_EQ(put("file", "f" + std::to_string(v))->version, v);
  // A single space is accepted here, since the store refuses only a text of length zero. The
  // stricter white space rule belongs to finalise.
  EXPECT_EQ(put("folder", " ")->version, 1);
  EXPECT_EQ(put("chunk", "c")->version, 1);
  // The resource row and the search text follow the latest "file" version; the folder and chunk
  // summaries stored after it change neither.
  EXPECT_EQ(s.count("SELECT summary_version FROM resources WHERE id = ?1", {sqlite::param(id)}), 3);
  EXPECT_EQ(s.text("SELECT summary FROM resources_fts WHERE resource_id = ?1", {sqlite::param(id)}), "f3");

  auto get = [&](const std::string& more) { return s.call("get_file_summary", R"({"resourceId":")" + id + "\"" + more + "}").body; };
  json::Value latest = *json::parse(get(""));
  EXPECT_EQ(str(latest, "summaryText"), "f3");
  EXPECT_EQ(latest.as_object().size(), 5u);  // no model id, no token counts
  EXPECT_EQ(str(*json::parse(get(R"(,"summaryKind":"folder")")), "summaryText"), " ");
  // Reading is lenient where writing is strict: a kind in the wrong case finds nothing and answers
  // null, where a put would be refused.
  EXPECT_EQ(get(R"(,"summaryKind":"FILE")"), "null");
  EXPECT_EQ(s.call("get_file_summary", R"({"resourceId":"unknown"})").body, "null");

  // The placeholder joins the same "file" sequence and becomes version 4. A second call on the
  // unchanged file adds version 5, so the command does not reuse what is stored.
  json::Value placeholder = s.ok("summarize_file", s.args(ws, id));
  EXPECT_EQ(placeholder.get("version")->as_int(), 4);
  EXPECT_EQ(str(placeholder, "modelId"), "placeholder-truncated");
  EXPECT_EQ(s.ok("summarize_file", s.args(ws, id)).get("version")->as_int(), 5);
  std::string folder = s.create_id(ws, "d", "folder");
  EXPECT_EQ(s.fail("summarize_file", s.args(ws, folder)), "summarize_file: only file kind supported, got folder");
}

}  // namespace
}  // namespace kw::test
