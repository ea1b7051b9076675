#include "shell/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "common/failure.h"
#include "shell/app_handle.h"
#include "shell/sidecar.h"

namespace kw::shell {

namespace {

struct FailureReport {
  std::string message;
  std::string location;  // empty when the throw site is not known
};

FailureReport report_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    return {e.what(), location_text(e.where())};
  } catch (const std::exception& e) {
    return {e.what(), {}};
  } catch (...) {
    return {"failure payload is not text", {}};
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
  FailureReport report = failure ? report_of(failure) : FailureReport{"terminate called without an active failure", {}};
  std::fprintf(stderr, "kestrelwin panicked: %s\n", report.message.c_str());
  std::fflush(stderr);
  if (AppHandle* app = panic_target.load()) {
    app->report_panic(report.message, report.location);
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
  FailureReport report;
  try {
    work();
    return std::nullopt;
  } catch (...) {
    report = report_of(std::current_exception());
  }
  std::fprintf(stderr, "%s panicked: %s\n", std::string(what).c_str(), report.message.c_str());
  app.report_panic(report.message, report.location);
  return report.message;
}

}  // namespace kw::shell
