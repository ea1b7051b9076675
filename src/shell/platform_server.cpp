/*
 * Starts a local server process for the program's pages, remembers where it answers and with which
 * secret, and kills it on request. Starting reads the configured base, prepares the data folder,
 * binds a loopback socket, spawns the child on it and registers the outcome as application state.
 * The address and header lookups and the stop all work from that state, so before the start has
 * run they find nothing to use.
 */
#include "shell/platform_server.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "http/run_secret.h"
#include "platform/data_dir.h"
#include "shell/loopback_listener.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

// Spawns the server on the socket already bound and keeps the child in `state`, where
// stop_platform_server finds it. The arguments name descriptor 3, so that number must agree with
// where spawn_child puts the listener passed as its last argument.
bool start_child(PlatformServerState& state, const std::filesystem::path& exe_dir, const UniqueFd& listener,
                 int port, const std::filesystem::path& data_dir, const http::PageOrigins& pages,
                 const std::string& secret) {
  std::vector<std::string> args{"--listen-fd", "3", "--data-dir", data_dir.string(), "--parent-pid",
                                std::to_string(::getpid())};
  for (const auto& origin : pages.named()) args.insert(args.end(), {"--page-origin", origin});
  auto child = platform::spawn_child(exe_dir / kPlatformServerName, args, {{"KESTRELWIN_PLATFORM_SECRET", secret}},
                                     data_dir / "platform.log", listener.get());
  if (!child) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", child.error());
    return false;
  }
  log::info(kLogTarget, "kestrelwin-platform 已启动 PID={} port={}", child->pid(), port);
  if (auto held = state.child.lock()) **held = std::move(*child);
  return true;
}

// Serves the data folder on the base port, else on a free one; answers the
// address of the server started, its base empty when none could be. The
// base names the address bound, never "localhost": a browser tries ::1
// first, where another account may listen.
PlatformAddress start_for(PlatformServerState& state, const std::filesystem::path& exe_dir, int port,
                          const std::filesystem::path& data_dir, const http::PageOrigins& pages) {
  LoopbackListener listener = listen_on_loopback(port);
  if (listener.moved) {
    log::info(kLogTarget, "port {} is taken (by another program or its platform server); serving on {}", port,
              listener.port ? std::to_string(listener.port) : std::string("no port"));
  }
  std::string secret = http::new_run_secret();
  // Without a port the child is not even tried. Either failure yields an empty address, which
  // platform_base turns into its error.
  if (!listener.port || !start_child(state, exe_dir, listener.fd, listener.port, data_dir, pages, secret)) return {};
  return PlatformAddress{fmt::format("http://127.0.0.1:{}", listener.port), std::move(secret)};
}

}  // namespace

std::optional<int> local_platform_port(std::string_view base) {
  while (base.ends_with("/")) base.remove_suffix(1);
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!base.starts_with(host)) continue;
    std::string_view port = base.substr(host.size());
    // Five digits at most keep stoi from throwing on overflow; a value such as 99999 still gets
    // through here and is refused by the range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A variable set to the empty string counts as unset.
std::string configured_platform_base() {
  const char* configured = std::getenv(kPlatformBaseVariable);
  return configured && *configured ? configured : kDefaultPlatformBase;
}

Result<PlatformAddress, std::string> platform_base(const AppHandle& app) {
  const auto* state = app.try_state<PlatformServerState>();
  if (!state || state->address.base.empty()) return err(std::string(kNoPlatformServer));
  return state->address;
}

std::string platform_secret_header(const AppHandle& app, std::string_view url) {
  const auto* state = app.try_state<PlatformServerState>();
  if (!state || state->address.secret.empty()) return {};
  const std::string& base = state->address.base;
  // The base itself or a path below it; never a longer port that begins alike.
  if (!url.starts_with(base) || (url.size() > base.size() && url[base.size()] != '/')) return {};
  return fmt::format("{}: {}", http::kPlatformSecretHeader, state->address.secret);
}

void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages) {
  auto state = std::make_unique<PlatformServerState>();
  std::string base = configured_platform_base();
  auto port = local_platform_port(base);
  auto root = app.data_root();
  if (!port) {
    log::info(kLogTarget, "platform base {} is not on this machine; no local platform server", base);
    state->address.base = base;
  } else if (!root) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", root.error());
  } else {
    // The folder must exist before the spawn, since the child's log file is placed in it too.
    auto data_dir = *root / "platform-data";
    // Accounts and sessions go only into a folder that is the user's alone.
    if (auto made = platform::make_private_folder(data_dir); !made) {
      log::error(kLogTarget, "启动 kestrelwin-platform 失败: platform-data {}", made.error());
    } else {
      state->address = start_for(*state, exe_dir, *port, data_dir, pages);
    }
  }
  // Registered last, when the address is final, and on the failing paths as well, where the base
  // stays empty.
  app.manage(std::move(state));
}

void stop_platform_server(AppHandle& app) {
  auto* state = app.try_state<PlatformServerState>();
  if (!state) return;
  auto held = state->child.lock();
  if (!held || !**held) return;
  // Moving the child out leaves the optional engaged, so the reset that follows is what makes a
  // second stop return early instead of killing a moved-from process.
  platform::ChildProcess child = std::move(***held);
  (**held).reset();
  if (auto killed = child.kill(); !killed) log::error(kLogTarget, "kill kestrelwin-platform 失败: {}", killed.error());
}

}  // namespace kw::shell
