#include "shell/platform_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "platform/data_dir.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

// A socket listening on 127.0.0.1:port (0: any free port); an invalid one
// when the port is taken.
UniqueFd listen_on(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // As the server's own bind: past connections in TIME_WAIT, never beside
  // another listener.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1024) != 0) {
    return UniqueFd(-1);
  }
  return fd;
}

int port_of(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The base of the server this program started on another port than the
// configured one; empty otherwise.
std::mutex g_moved_base_mutex;
std::string g_moved_base;  // guarded by g_moved_base_mutex

void start_child(PlatformServerState& state, const std::filesystem::path& exe_dir, const UniqueFd& listener,
                 const std::filesystem::path& data_dir, const http::PageOrigins& pages) {
  std::vector<std::string> args{"--listen-fd", "3", "--data-dir", data_dir.string(), "--parent-pid",
                                std::to_string(::getpid())};
  for (const auto& origin : pages.named()) args.insert(args.end(), {"--page-origin", origin});
  auto child = platform::spawn_child(exe_dir / kPlatformServerName, args, {}, data_dir / "platform.log",
                                     listener.get());
  if (!child) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", child.error());
    return;
  }
  log::info(kLogTarget, "kestrelwin-platform 已启动 PID={} port={}", child->pid(), port_of(listener));
  if (auto held = state.child.lock()) **held = std::move(*child);
}

// Serves the data folder on the base port, else on a free one.
void start_for(PlatformServerState& state, const std::filesystem::path& exe_dir, int port,
               const std::filesystem::path& data_dir, const http::PageOrigins& pages) {
  if (UniqueFd base = listen_on(port); base.valid()) return start_child(state, exe_dir, base, data_dir, pages);
  UniqueFd other = listen_on(0);
  int other_port = other.valid() ? port_of(other) : 0;
  log::info(kLogTarget, "port {} is taken (by another program or its platform server); serving on {}", port,
            other_port ? std::to_string(other_port) : std::string("no port"));
  if (!other_port) return;
  {
    std::lock_guard lock(g_moved_base_mutex);
    g_moved_base = fmt::format("http://127.0.0.1:{}", other_port);
  }
  start_child(state, exe_dir, other, data_dir, pages);
}

}  // namespace

std::optional<int> local_platform_port(std::string_view base) {
  while (base.ends_with("/")) base.remove_suffix(1);
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!base.starts_with(host)) continue;
    std::string_view port = base.substr(host.size());
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string platform_base() {
  {
    std::lock_guard lock(g_moved_base_mutex);
    if (!g_moved_base.empty()) return g_moved_base;
  }
  const char* configured = std::getenv(kPlatformBaseVariable);
  return configured && *configured ? configured : kDefaultPlatformBase;
}

void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages) {
  auto state = std::make_unique<PlatformServerState>();
  std::string base = platform_base();
  auto port = local_platform_port(base);
  auto root = app.data_root();
  if (!port) {
    log::info(kLogTarget, "platform base {} is not on this machine; no local platform server", base);
  } else if (!root) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", root.error());
  } else {
    auto data_dir = *root / "platform-data";
    if (auto made = platform::make_private_folder(data_dir); !made) {
      log::error(kLogTarget, "platform-data {}: {}", data_dir.string(), made.error());
    }
    start_for(*state, exe_dir, *port, data_dir, pages);
  }
  app.manage(std::move(state));
}

void stop_platform_server(AppHandle& app) {
  auto* state = app.try_state<PlatformServerState>();
  if (!state) return;
  auto held = state->child.lock();
  if (!held || !**held) return;
  platform::ChildProcess child = std::move(***held);
  (**held).reset();
  if (auto killed = child.kill(); !killed) log::error(kLogTarget, "kill kestrelwin-platform 失败: {}", killed.error());
}

}  // namespace kw::shell
