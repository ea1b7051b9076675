// Window start to readable content: from starting a process to the window
// being mapped with the sign-in gate in its page (a fresh data folder has no
// signed-in account). Each run is a new process (this program with --once),
// so loading the shared libraries, starting the web process and loading the
// page all count. Prints the median beside the aim and the figure before the
// window waited for the page.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" window_bench [runs=7]
//   KW_BENCH_STAGES=1 window_bench --once   one start, its stages on stderr
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.h"
#include "shell/app_config.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "shell/window_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAimMs = 1000;
constexpr double kBeforeMs = 1800;  // window mapped at 0.7 s, then a blank window until the page

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Watch {
  kw::shell::WindowHost* host;
  Clock::time_point start;
  double mapped_ms = -1;
  bool asking = false;
  bool done = false;
};

// One start: prints "mapped <ms> ready <ms>" (from main) and exits.
int run_once() {
  auto start = Clock::now();
  auto context = kw::shell::build_app_context();
  if (!context) return std::fprintf(stderr, "%s\n", context.error().c_str()), 1;
  kw::shell::Dispatcher dispatcher;
  kw::commands::register_all_commands(dispatcher);
  auto host = kw::shell::WindowHost::create(*context, dispatcher);
  if (!host) return std::fprintf(stderr, "%s\n", host.error().c_str()), 1;
  kw::startup::setup_app((*host)->app());
  Watch watch{host->get(), start};
  if (std::getenv("KW_BENCH_STAGES")) {
    g_idle_add(+[](gpointer data) -> gboolean {
      std::fprintf(stderr, "loop running %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - static_cast<Watch*>(data)->start).count());
      return G_SOURCE_REMOVE;
    }, &watch);
    std::fprintf(stderr, "host built %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    g_signal_connect((*host)->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
      auto* w = static_cast<Watch*>(data);
      std::fprintf(stderr, "load event %d at %.0f ms\n", static_cast<int>(event),
                   std::chrono::duration<double, std::milli>(Clock::now() - w->start).count());
    }), &watch);
  }
  g_timeout_add(5, +[](gpointer data) -> gboolean {
    auto* w = static_cast<Watch*>(data);
    if (w->done) return G_SOURCE_REMOVE;
    if (w->asking || !gtk_widget_get_mapped(GTK_WIDGET(w->host->window()))) return G_SOURCE_CONTINUE;
    if (w->mapped_ms < 0) w->mapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - w->start).count();
    w->asking = true;
    webkit_web_view_evaluate_javascript(
        w->host->web_view(), "!!document.querySelector('[data-testid=login-gate]')", -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          w->asking = false;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool there = value && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (!there || w->done) return;
          w->done = true;
          double ready = std::chrono::duration<double, std::milli>(Clock::now() - w->start).count();
          std::printf("mapped %.1f ready %.1f\n", w->mapped_ms, ready);
          std::fflush(stdout);
          w->host->app().request_exit(0);
        },
        w);
    return G_SOURCE_CONTINUE;
  }, &watch);
  return (*host)->run([] {});
}

struct Run {
  double total_ms = -1;   // spawn to gate shown
  double mapped_ms = -1;  // main to mapped
  double ready_ms = -1;   // main to gate shown
};

Run spawn_once(const char* self) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char once[] = "--once";
  char* argv[] = {const_cast<char*>(self), once, nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Run run;
  if (spawned == 0) {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    run.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (std::sscanf(line.c_str(), "mapped %lf ready %lf", &run.mapped_ms, &run.ready_ms) != 2) run.total_ms = -1;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return run_once();
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fs::path data = fs::temp_directory_path() / fmt::format("kw-window-bench-{}", getpid());
  fs::create_directories(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::path self = fs::read_symlink("/proc/self/exe");
  spawn_once(self.c_str());  // creates the data folder; not counted
  std::vector<double> total, mapped, ready;
  for (int i = 0; i < runs; ++i) {
    Run r = spawn_once(self.c_str());
    if (r.total_ms < 0) {
      std::fprintf(stderr, "run %d: the window never showed the sign-in gate\n", i + 1);
      continue;
    }
    total.push_back(r.total_ms);
    mapped.push_back(r.mapped_ms);
    ready.push_back(r.ready_ms);
    std::printf("run %d: %.0f ms (in process: mapped %.0f, gate %.0f)\n", i + 1, r.total_ms, r.mapped_ms, r.ready_ms);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  if (total.empty()) return 1;
  std::printf("window start to the sign-in gate, median of %zu: %.0f ms (aim < %.0f ms; before: %.0f ms)\n",
              total.size(), median(total), kAimMs, kBeforeMs);
  std::printf("  in process: window mapped %.0f ms, gate seen %.0f ms\n", median(mapped), median(ready));
  return 0;
}
