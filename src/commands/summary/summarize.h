// The summary commands: the three steps of a model summary across the
// command boundary (prepare the model input, finalise with the model's
// reply, or fail the job), the placeholder summary made without a model,
// and the read of the newest stored version.
//
// A model summary:
//   prepare_summary_input --(messages, contentHash, jobId)--> page --> model
//   model reply --> finalize_summary_with_llm_output --> version n+1
//              \--> fail_summary_job (job failed, nothing stored)
// A later prepare of unchanged content answers the stored version (cache).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/summary/prompt.h"
#include "common/result.h"
#include "docparse/document.h"
#include "index/app_state.h"
#include "metadata/summary_queries.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::summary {

struct PrepareSummaryResult {
  std::optional<FileSummary> cached;
  std::optional<std::vector<ChatMessage>> messages;
  std::optional<std::string> content_hash;
  std::optional<std::string> job_id;

  static constexpr std::string_view record_name = "PrepareSummaryResult";
  static auto fields() {
    using records::field;
    return std::tuple{field("cached", &PrepareSummaryResult::cached),
                      field("messages", &PrepareSummaryResult::messages),
                      field("contentHash", &PrepareSummaryResult::content_hash),
                      field("jobId", &PrepareSummaryResult::job_id)};
  }
};

struct ResourceBlob {
  std::filesystem::path path;
  std::string kind;
  std::string name;
};

// The stored file's path of a resource of the workspace; touches no disk.
// Fails with "resource not found: workspace=<ws>, id=<id>".
Result<ResourceBlob, std::string> resolve_resource_blob(sqlite::Connection& db,
                                                        const std::filesystem::path& profile_dir,
                                                        const std::string& workspace_id,
                                                        const std::string& resource_id);

// SHA-256 of the file's bytes as 64 lower-case hex digits, streamed through
// one 64 KiB buffer; or the system's error.
Result<std::string, std::error_code> compute_content_hash(const std::filesystem::path& path);

// The placeholder text: the title in 《》, the first 500 characters, "…"
// when cut, and the note with the text's length.
std::string placeholder_summary_text(const docparse::ParsedDocument& doc);

Result<PrepareSummaryResult, std::string> prepare_summary_input(shell::AppHandle& app, AppState& state,
                                                                const std::string& workspace_id,
                                                                const std::string& resource_id,
                                                                const std::optional<bool>& force,
                                                                const std::optional<int64_t>& context_window,
                                                                const std::optional<int64_t>& prompt_template_reserve);

Result<FileSummary, std::string> summarize_file(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                                const std::string& resource_id);

Result<FileSummary, std::string> finalize_summary_with_llm_output(
    AppState& state, const std::string& workspace_id, const std::string& resource_id, const std::string& content_hash,
    const std::optional<std::string>& job_id, const std::string& model, const std::string& llm_content,
    const std::optional<std::string>& summary_kind);

void fail_summary_job(AppState& state, const std::string& job_id, const std::string& error);

Result<std::optional<FileSummary>, std::string> get_file_summary(AppState& state, const std::string& resource_id,
                                                                 const std::optional<std::string>& summary_kind);

void register_summarize_commands(shell::Dispatcher& d);

}  // namespace kw::summary
