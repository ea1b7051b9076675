/*
 * Stores a new summary version and keeps the rows that depend on it in step, and tracks the AI job
 * behind a model summary. put_file_summary validates before it opens a transaction, takes the next
 * version number, inserts the row, then updates the resource, the archival record and the job
 * before committing. Closing a job goes through one helper, write_job_state, used both inside that
 * transaction and by set_summary_job_state. Failures of the summary's own writes are returned,
 * while failures of the archival and job updates are ignored.
 */
#include "metadata/summary_mutations.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/uuid.h"
#include "metadata/chars.h"

namespace kw::summary {

namespace {

using store::MutationError;

// Numbers run separately for each resource and kind. With versions 1, 2 and 3 stored MAX gives 3
// and the next is 4; with no rows MAX is NULL, COALESCE makes it 0 and the first version is 1.
constexpr std::string_view kNextVersionSql =
    "SELECT COALESCE(MAX(version), 0) + 1 FROM file_summaries WHERE resource_id = ?1 AND summary_kind = ?2";
constexpr std::string_view kInsertSql =
    "INSERT INTO file_summaries (resource_id, version, summary_kind, summary_text, model_id, tokens_in, tokens_out, "
    "doc_ir_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kCurrentVersionSql =
    "UPDATE resources SET summary_version = ?1, summary_updated_at = ?2 WHERE id = ?3";
// Through the rowid pairing: resource_id is not indexed, so a look-up by it
// reads the whole full-text table.
constexpr std::string_view kFullTextSql =
    "UPDATE resources_fts SET summary = ?1 WHERE rowid = (SELECT rowid FROM resources WHERE id = ?2)";
constexpr std::string_view kArchivalSql = "UPDATE resources SET archival_json = ?1 WHERE id = ?2";
constexpr std::string_view kJobStateSql =
    "UPDATE ai_jobs SET state = ?1, error_message = ?2, updated_at = ?3 WHERE id = ?4";
// The resource is found through the job row, so callers need only the job id. For an unknown id
// the subquery yields NULL, which equals no id, and no resource changes.
constexpr std::string_view kJobAiStateSql =
    "UPDATE resources SET ai_state = ?1 WHERE id = (SELECT resource_id FROM ai_jobs WHERE id = ?2)";
constexpr std::string_view kSummaryAiStateSql = "UPDATE resources SET ai_state = 'done' WHERE id = ?1";
// Times are compared as stored texts: `now_rfc3339` puts "+" after the
// seconds or their fraction, and "+" sorts before every digit.
constexpr std::string_view kSettleSql =
    "UPDATE resources SET ai_state = CASE "
    "WHEN COALESCE((SELECT MAX(j.updated_at) FROM ai_jobs j WHERE j.resource_id = resources.id AND j.state = 'failed'), '') > "
    "COALESCE((SELECT MAX(f.created_at) FROM file_summaries f WHERE f.resource_id = resources.id), '') THEN 'failed' "
    "WHEN EXISTS (SELECT 1 FROM file_summaries f WHERE f.resource_id = resources.id) THEN 'done' "
    "ELSE 'none' END "
    // The first condition lets the partial index of pending states answer.
    "WHERE ai_state IN ('pending', 'processing') AND ai_state = 'processing'";

bool is_summary_kind(std::string_view k) { return k == "file" || k == "folder" || k == "chunk"; }

// Runs the cheap text checks first and queries the database only when they pass. It writes
// nothing, so a rejected summary costs no transaction.
store::MutResult<void> check(sqlite::Connection& db, const NewFileSummary& s) {
  if (s.summary_text.empty()) return err(MutationError::validation("summary_text must not be empty"));
  if (!is_summary_kind(s.summary_kind)) {
    return err(MutationError::validation(
        fmt::format("summary_kind must be one of 'file'/'folder'/'chunk', got '{}'", s.summary_kind)));
  }
  auto count = db.query_int("SELECT COUNT(*) FROM resources WHERE id = ?1", {sqlite::param(s.resource_id)});
  if (!count) return err(MutationError::sqlite(count.error()));
  if (count->value_or(0) == 0) return err(MutationError{MutationError::Kind::ResourceNotFound, s.resource_id});
  return {};
}

// Calling an empty std::function throws, so the default hook has to be tested before each call.
void notify(const SummaryStepHook& hook, SummaryStep step) {
  if (hook) hook(step);
}

// The job's state and its resource's `ai_state`; errors are dropped.
void write_job_state(sqlite::Connection& db, std::string_view job_id, bool succeeded,
                     const std::optional<std::string_view>& error_text) {
  // Stays empty when there is no error text; the update then writes NULL and clears a message left
  // by an earlier failure.
  std::optional<std::string_view> stored;
  if (error_text) stored = metadata::take_chars(*error_text, kJobErrorChars);
  (void)db.execute(kJobStateSql, {sqlite::param(succeeded ? "succeeded" : "failed"),
                                  stored ? sqlite::param(*stored) : sqlite::param(nullptr),
                                  sqlite::param(now_rfc3339()), sqlite::param(job_id)});
  (void)db.execute(kJobAiStateSql, {sqlite::param(succeeded ? "done" : "failed"), sqlite::param(job_id)});
}

}  // namespace

// Returns the stored version built from the input and the number drawn here, without reading the
// row back. The hook runs inside the transaction, so whatever it does happens before the commit.
store::MutResult<FileSummary> put_file_summary(sqlite::Connection& db, const NewFileSummary& s,
                                               const ReplyOutcome& outcome, const SummaryStepHook& after_step) {
  if (auto ok = check(db, s); !ok) return err(std::move(ok).error());
  // Taken once so that the version row, summary_updated_at and the returned record carry the same
  // time.
  std::string created_at = now_rfc3339();
  // The number is read and used inside this one transaction. Each early return below leaves
  // without reaching the commit.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  auto version = db.query_int(kNextVersionSql, {sqlite::param(s.resource_id), sqlite::param(s.summary_kind)});
  if (!version) return err(MutationError::sqlite(version.error()));
  int64_t v = version->value_or(1);
  auto inserted = db.execute(kInsertSql, {sqlite::param(s.resource_id), sqlite::param(v), sqlite::param(s.summary_kind),
                                          sqlite::param(s.summary_text), sqlite::param(s.model_id),
                                          sqlite::param(s.tokens_in), sqlite::param(s.tokens_out),
                                          sqlite::param(s.doc_ir_json), sqlite::param(created_at)});
  if (!inserted) return err(MutationError::sqlite(inserted.error()));
  notify(after_step, SummaryStep::VersionInserted);
  // Only "file" versions move summary_version and the full-text summary. Storing version 5 of kind
  // "chunk" must not touch them, because its number belongs to another sequence.
  if (s.summary_kind == "file") {
    auto current = db.execute(kCurrentVersionSql, {sqlite::param(v), sqlite::param(created_at), sqlite::param(s.resource_id)});
    if (!current) return err(MutationError::sqlite(current.error()));
    auto fts = db.execute(kFullTextSql, {sqlite::param(s.summary_text), sqlite::param(s.resource_id)});
    if (!fts) return err(MutationError::sqlite(fts.error()));
  }
  // A summary stored without a job (the routes that send none) is still the
  // latest outcome.
  auto state = db.execute(kSummaryAiStateSql, {sqlite::param(s.resource_id)});
  if (!state) return err(MutationError::sqlite(state.error()));
  notify(after_step, SummaryStep::ResourceUpdated);
  // A failed archival or job write leaves the version stored: the statement
  // alone is undone, the transaction goes on.
  if (outcome.archival_json) {
    (void)db.execute(kArchivalSql, {sqlite::param(*outcome.archival_json), sqlite::param(s.resource_id)});
  }
  // Reports that the step has been passed, even when there was no archival record or its write
  // failed.
  notify(after_step, SummaryStep::ArchivalWritten);
  // Passing no error text also wipes any message the job row still holds.
  if (outcome.job_id) write_job_state(db, *outcome.job_id, true, std::nullopt);
  notify(after_step, SummaryStep::JobClosed);
  // Must stay after all the writes above: it makes them visible together, and a failure here is
  // returned instead of a summary.
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  return FileSummary{s.resource_id, v, s.summary_kind, s.summary_text, s.model_id, s.tokens_in, s.tokens_out,
                     std::move(created_at)};
}

// The job starts as "running" with both timestamps equal, since ?5 fills created_at and
// updated_at. If only the ai_state update fails, the id is still returned, because the job row
// exists.
std::optional<std::string> insert_summary_job(sqlite::Connection& db, std::string_view workspace_id,
                                              std::string_view resource_id) {
  std::string id = new_uuid_v4();
  auto inserted = db.execute(
      "INSERT INTO ai_jobs (id, workspace_id, resource_id, job_kind, state, priority, retry_count, error_message, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'running', 0, 0, NULL, ?5, ?5)",
      {sqlite::param(id), sqlite::param(workspace_id), sqlite::param(resource_id), sqlite::param("summary"),
       sqlite::param(now_rfc3339())});
  if (!inserted) return std::nullopt;
  (void)db.execute("UPDATE resources SET ai_state = 'processing' WHERE id = ?1", {sqlite::param(resource_id)});
  return id;
}

// A resource whose newest failure is stamped 10:00:05 and newest summary 10:00:04 becomes
// "failed"; equal times give "done". A missing side counts as the empty text, so a failure without
// any summary wins, and with neither the result is "none".
void settle_abandoned_summaries(sqlite::Connection& db) { (void)db.execute(kSettleSql); }

// Opens no transaction of its own, so the job row and the resource row are updated by two separate
// statements unless the caller already holds one.
void set_summary_job_state(sqlite::Connection& db, std::string_view job_id, bool succeeded,
                           const std::optional<std::string_view>& error_text) {
  write_job_state(db, job_id, succeeded, error_text);
}

}  // namespace kw::summary
