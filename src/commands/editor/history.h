// The editor command log: one row of `editor_command_history` per editor
// command the page carried out. Best effort: it never fails; problems go
// to the log facade only.
#pragma once

#include <optional>
#include <string>

#include "index/app_state.h"
#include "records/record.h"

namespace kw::commands::editor {

inline constexpr size_t kPayloadSummaryLimit = 512;

struct LogEditorCommandParams {
  std::string workspace_id;
  std::optional<std::string> resource_id;
  std::string command_name;
  std::optional<std::string> payload_summary;
  std::string invoked_by;
  bool succeeded = true;

  static constexpr std::string_view record_name = "LogEditorCommandParams";
  static auto fields() {
    using records::field;
    using P = LogEditorCommandParams;
    return std::tuple{field("workspaceId", &P::workspace_id),
                      field("resourceId", &P::resource_id),
                      field("commandName", &P::command_name),
                      field("payloadSummary", &P::payload_summary),
                      field("invokedBy", &P::invoked_by).otherwise("ai"),
                      field("succeeded", &P::succeeded).otherwise(true)};
  }
};

void log_editor_command(AppState& state, const LogEditorCommandParams& p);

}  // namespace kw::commands::editor
