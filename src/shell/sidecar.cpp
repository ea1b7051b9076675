/*
 * Starts the backend process on a loopback socket that this program binds itself, and records the
 * child and its address for the program's pages and for the exit path. A start first brings up the
 * platform server, then binds a port, builds the environment, spawns the child and registers the
 * state last. A step that fails is logged and leaves an empty address, which backend_base() turns
 * into its error text.
 */
#include "shell/sidecar.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "http/run_secret.h"
#include "shell/loopback_listener.h"
#include "shell/platform_server.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

void log_start_failure(const std::string& cause) {
  log::error(kLogTarget, "启动 torva-backend sidecar 失败: {} — AI 调用将 ERR_CONNECTION_REFUSED", cause);
}

// The port asked for: TORVA_BACKEND_PORT when set (0: any free port), else 3001.
Result<int, std::string> asked_port() {
  const char* text = std::getenv(kSidecarPortVariable);
  if (!text || !*text) return kSidecarPort;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  // strtol stops at the first character that is no digit, so "3001x" leaves *end at 'x' and is
  // refused; a number too large for long is clamped and fails the range check.
  if (*end != '\0' || port < 0 || port > 65535) return err(fmt::format("invalid {}: {}", kSidecarPortVariable, text));
  return static_cast<int>(port);
}

// Binds the backend's port, else a free one; invalid when neither could be.
LoopbackListener backend_listener() {
  auto port = asked_port();
  if (!port) {
    log_start_failure(port.error());
    return {};
  }
  LoopbackListener listener = listen_on_loopback(*port);
  // A moved listener may still have port 0, when no free port could be bound either; both messages
  // are then logged.
  if (listener.moved) {
    log::info(kLogTarget, "port {} is taken (by another program or its backend); torva-backend serves on {}", *port,
              listener.port ? std::to_string(listener.port) : std::string("no port"));
  }
  if (!listener.port) log_start_failure("no free loopback port");
  return listener;
}

}  // namespace

void start_sidecar(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages) {
  // The platform server first: the backend reaches its hosted models with its secret.
  start_platform_server(app, exe_dir, pages);
  auto state = std::make_unique<SidecarState>();
  auto root = app.data_root();
  if (!root) {
    log_start_failure(root.error());
    // Registered without a child too, so that stop_sidecar() finds a state with nothing to kill.
    app.manage(std::move(state));
    return;
  }
  LoopbackListener listener = backend_listener();
  if (listener.port) {
    // The backend ends with this process; the pid lets it see that it has
    // lost its parent already when it starts too late to be told.
    std::string secret = http::new_run_secret();
    std::map<std::string, std::string> env{
        {"TORVA_DATA_ROOT", (*root / "backend-data").string()},
        {"TORVA_BACKEND_SECRET", secret},
        {"PORT", std::to_string(listener.port)},
        {"TORVA_LISTEN_FD", "3"},
        {"TORVA_PARENT_PID", std::to_string(::getpid())},
        {"TORVA_PAGE_ORIGINS", fmt::format("{}", fmt::join(pages.named(), " "))}};
    if (auto platform = platform_base(app); platform && !platform->secret.empty()) {
      env.insert({{"TORVA_PLATFORM_BASE", platform->base}, {"TORVA_PLATFORM_SECRET", platform->secret}});
    }
    // The environment names descriptor 3 whatever number the socket has here. Only the number is
    // passed, so listener must outlive this call.
    auto child = platform::spawn_child(exe_dir / kSidecarName, {}, env, {}, listener.fd.get());
    if (!child) {
      log_start_failure(child.error());
    } else {
      log::info(kLogTarget, "torva-backend sidecar 已启动 PID={} port={}", child->pid(), listener.port);
      state->address = BackendAddress{fmt::format("http://127.0.0.1:{}", listener.port), std::move(secret)};
      if (auto held = state->child.lock()) **held = std::move(*child);
    }
  }
  app.manage(std::move(state));
}

void start_sidecar(AppHandle& app, const http::PageOrigins& pages) {
  auto dir = platform::executable_dir();
  if (!dir) {
    log_start_failure(dir.error());
    // Nothing is started on this path, the platform server included, so both states are registered
    // empty here.
    app.manage(std::make_unique<SidecarState>());
    app.manage(std::make_unique<PlatformServerState>());
    return;
  }
  start_sidecar(app, *dir, pages);
}

Result<BackendAddress, std::string> backend_base(const AppHandle& app) {
  const auto* state = app.try_state<SidecarState>();
  if (!state || state->address.base.empty()) return err(std::string(kNoSidecar));
  return state->address;
}

void stop_sidecar(AppHandle& app) {
  stop_platform_server(app);
  auto* state = app.try_state<SidecarState>();
  if (!state) return;
  auto held = state->child.lock();
  if (!held) return;
  if (!**held) return;
  // The three stars go through the lock result, the guard and the optional. Moving from the child
  // leaves the optional engaged, so the reset that follows is what makes a second stop return
  // early.
  platform::ChildProcess child = std::move(***held);
  (**held).reset();
  pid_t pid = child.pid();
  auto killed = child.kill();
  if (killed) log::info(kLogTarget, "torva-backend sidecar 已 kill PID={}", pid);
  else log::error(kLogTarget, "kill sidecar PID={} 失败: {}", pid, killed.error());
}

}  // namespace kw::shell
