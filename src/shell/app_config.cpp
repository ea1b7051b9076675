/*
 * Fills in the fixed configuration and pairs it with the embedded asset table to form the
 * application context. Construction runs on a short-lived thread whose stack size is set
 * explicitly; the caller blocks on the join, then moves the context out or returns the recorded
 * failure text.
 */
#include "shell/app_config.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "commands/system.h"
#include "platform/data_dir.h"

namespace kw::shell {

AppConfig app_config() {
  AppConfig c;
  c.identity = AppIdentity{"Kestrelwin", std::string(commands::kAppVersion), platform::kAppIdentifier,
                           "Kestrelwin Desktop", "kestrelwin"};
  // main_window() returns the front of this list, so the main window has to stay first.
  c.windows.push_back(WindowConfig{.label = "main",
                                   .page = "index.html",
                                   .title = "Kestrelwin",
                                   .width = 1600,
                                   .height = 960,
                                   .min_width = 1200,
                                   .min_height = 720});
  c.external_bins = {"binaries/torva-backend"};
  return c;
}

namespace {

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context_body(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "context-build");
  // An exception leaving a thread's start routine would end the process, so it travels back as
  // text in the job.
  try {
    job->context = AppContext{app_config(), &embedded_assets()};
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<AppContext, std::string> build_app_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextJob job;
  pthread_t thread;
  // The job lives in this stack frame, so once the thread runs, the join must precede reading it
  // or returning.
  int rc = pthread_create(&thread, &attr, build_context_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return err("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) + " (os error " +
               std::to_string(rc) + ")");
  }
  pthread_join(thread, nullptr);
  if (!job.context) return err("generated context panicked during creation: " + job.failure);
  return std::move(*job.context);
}

}  // namespace kw::shell
