// The write side of summaries: summary versions (`file_summaries`, the
// resource's current-summary columns and its full-text summary) and the AI
// job rows (`ai_jobs`) that track a model summary.
//
// Invariants:
//  1. put_file_summary is the only writer of `file_summaries`; versions count
//     per resource and kind from 1 and rise by 1.
//  2. `summary_version` names the newest "file" version: the version row,
//     the resource row, the full-text row and, for a model reply, the
//     archival record and the job's outcome change in one transaction, so a
//     process killed midway leaves the old version or the new one whole.
//  3. Job writes never fail their caller: every error is dropped.
//
// Job states and the resource's `ai_state` beside them; the state follows
// the latest outcome:
//
//   insert_summary_job --> running (ai_state "processing")
//   put_file_summary (any version, with or without a job) --> ai_state "done"
//   set_summary_job_state(true)  --> succeeded (ai_state "done")
//   set_summary_job_state(false) --> failed (ai_state "failed")
//   settle_abandoned_summaries --> a "processing" left by an earlier run
//     becomes the outcome before it
//
// No transition is checked: a later call overwrites the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/summary_queries.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"

namespace kw::summary {

struct NewFileSummary {
  std::string resource_id;
  std::string summary_kind;
  std::string summary_text;
  std::optional<std::string> model_id;
  std::optional<int64_t> tokens_in;
  std::optional<int64_t> tokens_out;
  std::optional<std::string> doc_ir_json;
};

// What a model reply stores beside its version, inside the same transaction.
struct ReplyOutcome {
  std::optional<std::string> archival_json;  // written into the resource row
  std::optional<std::string> job_id;         // closed as succeeded
};

// The writes of one version in their order; a fault test stops the process
// after one of them.
enum class SummaryStep { VersionInserted, ResourceUpdated, ArchivalWritten, JobClosed };
using SummaryStepHook = std::function<void(SummaryStep)>;

store::MutResult<FileSummary> put_file_summary(sqlite::Connection& db, const NewFileSummary& summary,
                                               const ReplyOutcome& outcome = {},
                                               const SummaryStepHook& after_step = {});

// The new job's id, or none when the insert failed.
std::optional<std::string> insert_summary_job(sqlite::Connection& db, std::string_view workspace_id,
                                              std::string_view resource_id);

// A model exchange lives in the page of the run that prepared it, so once
// a profile is opened no earlier job can still end: every "processing"
// resource gets back the state of its latest outcome ("failed" when its
// newest failed job is newer than its newest summary, else "done" when it
// has a summary, else "none"). Errors are dropped.
void settle_abandoned_summaries(sqlite::Connection& db);

// The error text is cut to its first 2,000 characters.
void set_summary_job_state(sqlite::Connection& db, std::string_view job_id, bool succeeded,
                           const std::optional<std::string_view>& error_text);

inline constexpr size_t kJobErrorChars = 2000;

}  // namespace kw::summary
