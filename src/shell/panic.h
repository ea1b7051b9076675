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

}  // namespace kw::shell
