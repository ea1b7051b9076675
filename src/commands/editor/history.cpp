/*
 * Writes one row to the editor command log, tidying the values first and only warning when the
 * lock or the insert fails, so the caller learns nothing of either.
 */
#include "commands/editor/history.h"

#include "common/log.h"
#include "common/time.h"
#include "common/unicode_text.h"

namespace kw::commands::editor {

namespace {

constexpr std::string_view kTarget = "torva_explorer_lib::commands::editor::history";

// Anything but the three exact words becomes "ai", so "User" and the empty string do too.
std::string normalized_invoker(const std::string& by) {
  return by == "user" || by == "ai" || by == "sop" ? by : "ai";
}

}  // namespace

void log_editor_command(AppState& state, const LogEditorCommandParams& p) {
  std::string invoked_by = normalized_invoker(p.invoked_by);
  std::optional<std::string> summary;
  if (p.payload_summary) summary = std::string(cut_at_char_boundary(*p.payload_summary, kPayloadSummaryLimit));
  std::string time = now_utc_seconds();
  // Summary and time are prepared before this point, which keeps the lock to the insert alone.
  auto db = state.db.lock();
  if (!db) {
    log::warn(kTarget, "log_editor_command: db lock poisoned: {}", db.error());
    return;
  }
  auto r = (**db)->execute(
      "INSERT INTO editor_command_history (workspace_id, resource_id, command_name, payload_summary, invoked_by, "
      "succeeded, invoked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {p.workspace_id, sqlite::param(p.resource_id), p.command_name, sqlite::param(summary), invoked_by,
       sqlite::param(p.succeeded), time});
  if (!r) log::warn(kTarget, "log_editor_command: insert failed: {}", r.error().message);
}

}  // namespace kw::commands::editor
