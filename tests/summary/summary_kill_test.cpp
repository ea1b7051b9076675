// A process killed in the middle of storing a model summary leaves the
// index at the old version or the new one, never between: the child stops
// dead (no roll-back runs) after each write of the version, and the parent
// reopens the index and checks that every part agrees.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "index/database.h"
#include "metadata/summary_mutations.h"
#include "support/temp_dir.h"

namespace kw::summary {
namespace {

namespace fs = std::filesystem;

// Checks that storing a summary version is all or nothing when the process dies part way. Setup
// stores version 1 and opens a job; then a forked child tries to store version 2 and stops at a
// chosen step. After each child the parent opens the index afresh and compares five values taken
// from the version rows, the resource, the full-text row and the job. A last child runs to the end
// with the same job and must move all five together.
struct Seen {
  int64_t newest_version;
  int64_t current_version;
  std::string full_text;
  std::string archival;
  std::string job_state;
};

// A failed query, no row and SQL NULL all become "<null>", which matches none of the expected
// texts.
std::string text(sqlite::Connection& db, std::string_view sql) {
  auto v = db.query_text(sql);
  return v && *v ? **v : "<null>";
}

Seen look(const fs::path& dir) {
  // A new connection for each look shows only what was committed to disk, and it closes again
  // before the next fork.
  auto db = db::open_index_database(dir);
  EXPECT_TRUE(db.ok());
  auto& c = **db;
  return {c.query_int("SELECT MAX(version) FROM file_summaries WHERE resource_id = 'r'")->value_or(0),
          c.query_int("SELECT summary_version FROM resources WHERE id = 'r'")->value_or(-1),
          text(c, "SELECT summary FROM resources_fts WHERE resource_id = 'r'"),
          text(c, "SELECT archival_json FROM resources WHERE id = 'r'"), text(c, "SELECT state FROM ai_jobs")};
}

// Stores version `n` in a child process that exits at once after `stop`.
void store_in_child(const fs::path& dir, int n, std::optional<SummaryStep> stop, const std::string& job) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = db::open_index_database(dir);
    // Exit codes tell the outcomes apart: 3 the index did not open, 4 the store failed, 9 the hook
    // stopped the child, 0 stored.
    if (!db) ::_exit(3);
    NewFileSummary s{"r", "file", "v" + std::to_string(n), "m", std::nullopt, std::nullopt, "{}"};
    auto hook = [&](SummaryStep step) {
      // _exit runs no destructors, so neither the transaction nor the connection gets a chance to
      // tidy up.
      if (stop && step == *stop) ::_exit(9);
    };
    auto stored = put_file_summary(**db, s, ReplyOutcome{"{\"summary\":\"v" + std::to_string(n) + "\"}", job}, hook);
    ::_exit(stored ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code to compare. ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(WIFEXITED(status));
  // Expecting 9 also proves the step was reached: a hook that is never called for it would let the
  // child finish with 0.
  EXPECT_EQ(WEXITSTATUS(status), stop ? 9 : 0);
}

TEST(SummaryKill, EveryStepLeavesOldOrNewWhole) {
  kw::testing::TempDir dir;
  std::string job;
  {
    // The enclosing block closes this connection before the first fork, because a SQLite
    // connection must not be carried into a child process.
    auto db = db::open_index_database(dir.path());
    ASSERT_TRUE(db.ok());
    auto& c = **db;
    ASSERT_TRUE(c.execute("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
                          "updated_at, manifest_path) VALUES ('r', 'w', 'file', 'document', 'a.txt', 'a.txt', 't', "
                          "'t', 'm')")
                    .ok());
    // The full-text row takes the rowid of its resource, which ties the two together.
    ASSERT_TRUE(c.execute("INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
                          "SELECT rowid, id, name, rel_path, '', '', '' FROM resources")
                    .ok());
    // Version 1 is stored without a job, and the job is opened afterwards, so the old state pairs
    // a whole version 1 with a running job.
    ASSERT_TRUE(put_file_summary(c, {"r", "file", "v1"}, ReplyOutcome{R"({"summary":"v1"})", std::nullopt}).ok());
    job = *insert_summary_job(c, "w", "r");
  }
  const Seen old_state{1, 1, "v1", R"({"summary":"v1"})", "running"};
  // The old state is expected even after JobClosed, so the hook for the last write must run before
  // the commit. Each round can reuse version 2 and the same job because the round before left
  // nothing behind.
  for (SummaryStep step : {SummaryStep::VersionInserted, SummaryStep::ResourceUpdated, SummaryStep::ArchivalWritten,
                           SummaryStep::JobClosed}) {
    SCOPED_TRACE(static_cast<int>(step));
    store_in_child(dir.path(), 2, step, job);
    Seen seen = look(dir.path());
    EXPECT_EQ(seen.newest_version, old_state.newest_version);
    EXPECT_EQ(seen.current_version, old_state.current_version);
    EXPECT_EQ(seen.full_text, old_state.full_text);
    EXPECT_EQ(seen.archival, old_state.archival);
    EXPECT_EQ(seen.job_state, old_state.job_state);
  }
  // Running through on the same index also shows that the killed children left no lock or partial
  // row in the way.
  store_in_child(dir.path(), 2, std::nullopt, job);
  Seen seen = look(dir.path());
  EXPECT_EQ(seen.newest_version, 2);
  EXPECT_EQ(seen.current_version, 2);
  EXPECT_EQ(seen.full_text, "v2");
  EXPECT_EQ(seen.archival, R"({"summary":"v2"})");
  EXPECT_EQ(seen.job_state, "succeeded");
}

}  // namespace
}  // namespace kw::summary
