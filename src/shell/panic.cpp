#include "shell/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "shell/app_handle.h"
#include "shell/sidecar.h"

namespace kw::shell {

namespace {

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "failure payload is not text";
  }
}

// Process-wide by nature: the hook serves every thread, and runs where no
// state can be handed to it.
std::atomic<AppHandle*> panic_target{nullptr};
std::atomic<bool> panicking{false};

[[noreturn]] void on_unhandled_failure() {
  // A failure while reporting one ends the process at once.
  if (panicking.exchange(true)) std::_Exit(kPanicExitCode);
  auto failure = std::current_exception();
  std::string message = failure ? message_of(failure) : "terminate called without an active failure";
  std::fprintf(stderr, "kestrelwin panicked: %s\n", message.c_str());
  std::fflush(stderr);
  if (AppHandle* app = panic_target.load()) {
    app->report_panic(message, "");
    stop_sidecar(*app);
  }
  std::_Exit(kPanicExitCode);
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_unhandled_failure); }

void report_panics_to(AppHandle& app) {
  AppHandle* none = nullptr;
  panic_target.compare_exchange_strong(none, &app);
}

std::optional<std::string> run_guarded(AppHandle& app, std::string_view what, const std::function<void()>& work) {
  std::string message;
  try {
    work();
    return std::nullopt;
  } catch (...) {
    message = message_of(std::current_exception());
  }
  std::fprintf(stderr, "%s panicked: %s\n", std::string(what).c_str(), message.c_str());
  app.report_panic(message, "");
  return message;
}

}  // namespace kw::shell
