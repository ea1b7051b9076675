#include "lib.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/registry.h"
#include "commands/system.h"
#include "commands/updater/updater.h"
#include "platform/data_dir.h"
#include "platform/exit_signals.h"
#include "platform/fatal_dialog.h"
#include "platform/message_box.h"
#include "shell/app_config.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/page_store.h"
#include "shell/panic.h"
#include "shell/serve_host.h"
#include "shell/serve_port.h"
#include "shell/sidecar.h"
#include "shell/startup.h"
#include "shell/window_host.h"

namespace kw {

namespace {

using shell::kPanicExitCode;
constexpr int kUsageExitCode = 2;

enum class HostKind { Window, Headless, Serve };

struct Options {
  HostKind host = HostKind::Window;
  // Unset: the port used last, when free.
  std::optional<int> port;
  bool help = false;
  bool version = false;
};

constexpr const char* kUsage = "usage: kestrelwin [--headless | --serve [--port N]]\n";

constexpr const char* kOptions =
    "       kestrelwin --version | --help\n"
    "\n"
    "  (none)       open the window\n"
    "  --headless   no window: one JSON request per line on standard input,\n"
    "               {\"id\":1,\"cmd\":\"<command>\",\"args\":{...}}; one answer per line\n"
    "               on standard output, {\"id\":1,\"ok\":...} or {\"id\":1,\"err\":\"...\"}\n"
    "  --serve      serve the UI on 127.0.0.1 and print its address\n"
    "  --port N     the port --serve listens on (0 or without it: any free port)\n"
    "  --version    print the version\n"
    "  --help       print this text\n";

// The usage, the options and every command of the table with the argument
// keys its binding reads, so the list cannot drift from what runs.
std::string help_text(const shell::Dispatcher& dispatcher) {
  size_t width = 0;
  for (const auto& b : dispatcher.bindings()) width = std::max(width, b.name.size());
  std::string text = std::string(kUsage) + kOptions + "\nCommands and their argument keys (\"?\": optional):\n";
  for (const auto& b : dispatcher.bindings()) {
    std::string line = "  " + std::string(b.name);
    if (!b.arg_keys.empty()) line += std::string(width - b.name.size() + 2, ' ');
    for (size_t i = 0; i < b.arg_keys.size(); ++i) line += (i ? " " : "") + b.arg_keys[i];
    text += line + "\n";
  }
  return text;
}

Result<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--headless") {
      o.host = HostKind::Headless;
    } else if (a == "--serve") {
      o.host = HostKind::Serve;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return err("invalid port: " + std::string(argv[i]));
      o.port = static_cast<int>(port);
    } else {
      return err("unknown argument: " + std::string(a));
    }
  }
  return o;
}

// What every host does once its application handle exists, before the
// first command: the start-up hook, the removal of what a killed download
// left, then the companion backend, which lets in the host's pages (the
// window's always, and `pages`).
void start_app(shell::AppHandle& app, const http::PageOrigins& pages = http::PageOrigins()) {
  shell::report_panics_to(app);
  startup::setup_app(app);
  commands::remove_leftover_downloads(app);
  shell::start_sidecar(app, pages);
}

// An exit through a signal runs the host's ordinary exit path.
platform::ExitSignalWatcher exit_on_signals(shell::AppHandle& app) {
  return platform::ExitSignalWatcher([&app](int signal_number) { app.request_exit(128 + signal_number); });
}

// An exit asked for (a signal, an installer about to replace the program)
// ends the input: the host then leaves as at the end of its input, the
// profile's index closed and the companion backend stopped. A second one
// does not wait for that.
int run_headless_host(const shell::Dispatcher& dispatcher) {
  shell::LineWriter out(std::cout);
  shell::FdInputBuffer input_buffer(STDIN_FILENO);
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_asked{false};
  shell::AppHandle app(shell::HostHooks{
      .emit = [&out](std::string_view event, std::string payload) { out.write(shell::event_line(event, payload)); },
      .exit =
          [&](int code) {
            auto exit_now = [code] {
              std::cout.flush();
              std::_Exit(code);
            };
            if (exit_asked.exchange(true)) exit_now();
            exit_code = code;
            // Input that cannot be ended would leave the program waiting: it ends at once, as a second request does.
            if (!input_buffer.end()) exit_now();
          },
      .data_root = nullptr});
  auto signals = exit_on_signals(app);
  start_app(app);
  std::istream input(&input_buffer);
  shell::run_headless(app, dispatcher, input, out);
  shell::stop_sidecar(app);
  return exit_code.load();
}

// The asked-for port, else any free one. A port an earlier version kept is
// served at once more when it is free, so that the page there can carry
// that origin's browser storage into the program's store.
Result<std::unique_ptr<shell::ServeHost>, std::string> bind_serve_host(const shell::AppContext& context,
                                                                       const shell::Dispatcher& dispatcher,
                                                                       std::optional<int> port) {
  if (port) return shell::ServeHost::create(context, dispatcher, *port);
  auto root = platform::app_data_root();
  if (auto kept = root ? shell::kept_serve_port(*root) : std::nullopt) {
    auto host = shell::ServeHost::create(context, dispatcher, *kept);
    if (host) return host;
  }
  return shell::ServeHost::create(context, dispatcher, 0);
}

// The page at the port an earlier version kept holds that version's browser
// storage, which it may carry over once.
void offer_serve_carry_over(shell::AppHandle& app, int port) {
  auto root = app.data_root();
  if (root && shell::kept_serve_port(*root) == port) {
    app.manage(std::make_unique<shell::BrowserCarryOver>(shell::BrowserCarryOver::From::serve_port, port));
  }
}

int run_serve_host(const shell::AppContext& context, const shell::Dispatcher& dispatcher, std::optional<int> port) {
  auto host = bind_serve_host(context, dispatcher, port);
  if (!host) {
    std::fprintf(stderr, "kestrelwin: %s\n", host.error().c_str());
    return 1;
  }
  shell::AppHandle& app = (*host)->app();
  auto signals = exit_on_signals(app);
  offer_serve_carry_over(app, (*host)->port());
  app.manage(std::make_unique<shell::PageHost>(shell::PageHost{shell::PageHost::Kind::served}));
  start_app(app, http::PageOrigins((*host)->origin()));
  std::cout << "serving " << (*host)->address() << std::endl;
  return (*host)->run([&app] { shell::stop_sidecar(app); });
}

int run_window_host(const shell::AppContext& context, const shell::Dispatcher& dispatcher) {
  auto host = shell::WindowHost::create(context, dispatcher);
  if (!host) {
    std::fprintf(stderr, "kestrelwin: %s; --headless and --serve need no display\n", host.error().c_str());
    return 1;
  }
  platform::set_fatal_dialog_presenter(platform::show_error_box);
  shell::AppHandle& app = (*host)->app();
  // The window's own web storage, in the data folder, is carried over once.
  app.manage(std::make_unique<shell::BrowserCarryOver>(shell::BrowserCarryOver::From::window));
  app.manage(std::make_unique<shell::PageHost>(shell::PageHost{shell::PageHost::Kind::window}));
  auto signals = exit_on_signals(app);
  start_app(app);
  return (*host)->run([&app] { shell::stop_sidecar(app); });
}

// Memory the program frees is kept for its next use, up to 16 MiB at the top
// of each of the allocator's arenas, instead of being handed back to the
// system at once (glibc's default keeps 128 KiB). A page the system hands
// out afresh costs a fault when first touched, and on virtual machines a
// fault costs tens of microseconds (26-37 us on the machine the benches run
// on): a common-term search, whose buffers of matches and answer text are
// freed and asked for again at every command, faulted 290 times each.
// Setting the pad fixes the size from which a block gets a mapping of its
// own at 128 KiB (glibc raises it as blocks are freed, unless a setting is
// given), and once an arena's heap is mostly taken, by the index's page
// cache read in after an open for instance, every such block was mapped and
// unmapped again at each search (2.6 times a search, a third of its time):
// blocks below 32 MiB come from the heaps, where glibc's own raising of the
// threshold would have taken it.
void keep_freed_memory() {
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

int run(int argc, char** argv) {
  keep_freed_memory();
  shell::install_panic_hook();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "kestrelwin: %s\n%s", options.error().c_str(), kUsage);
    return kUsageExitCode;
  }
  if (options->version) {
    std::fprintf(stdout, "kestrelwin %.*s\n", static_cast<int>(commands::kAppVersion.size()),
                 commands::kAppVersion.data());
    return 0;
  }
  shell::Dispatcher dispatcher;
  commands::register_all_commands(dispatcher);
  if (options->help) {
    std::fputs(help_text(dispatcher).c_str(), stdout);
    return 0;
  }
  if (options->host == HostKind::Headless) return run_headless_host(dispatcher);
  auto context = shell::build_app_context();
  if (!context) {
    std::fprintf(stderr, "kestrelwin: %s\n", context.error().c_str());
    return kPanicExitCode;
  }
  if (options->host == HostKind::Serve) return run_serve_host(*context, dispatcher, options->port);
  return run_window_host(*context, dispatcher);
}

}  // namespace kw
