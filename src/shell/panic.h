// Failures that escape a command or task: reported to the page as the
// "kw-native-panic" event and to standard error, never left unanswered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.h"

namespace kw::shell {

class AppHandle;

struct PanicPayload {
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> backtrace;
  static constexpr std::string_view record_name = "PanicPayload";
  static auto fields() {
    return std::tuple{records::field("message", &PanicPayload::message),
                      records::field("location", &PanicPayload::location),
                      records::field("backtrace", &PanicPayload::backtrace)};
  }
};

// Runs `work`; an escaping exception is reported as a panic and its message
// returned, so the caller can answer its call with it.
std::optional<std::string> run_guarded(AppHandle& app, std::string_view what, const std::function<void()>& work);

// Exit code of a failure that escapes every handler.
inline constexpr int kPanicExitCode = 101;

// The process-wide hook for failures no handler caught (an exception leaving
// a thread, std::terminate): it writes the failure to standard error,
// reports it to the page once `report_panics_to` has named the application,
// stops the companion backend and ends the process with kPanicExitCode. Installed first thing in the
// program, before anything else can fail.
void install_panic_hook();

// Names the application the hook reports to; the first call wins and the
// application must live for the rest of the process.
void report_panics_to(AppHandle& app);

}  // namespace kw::shell
