#include "shell/platform_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/log.h"
#include "common/unique_fd.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

// Asks the port for the capability catalogue, the one unauthenticated GET
// every platform server answers with the envelope's success.
bool platform_answers(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string request = "GET /api/v1/ai/capability-catalog HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (reply.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[1024];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply.starts_with("HTTP/1.1 200") && reply.find("{\"code\":0,") != std::string::npos;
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
  const char* configured = std::getenv(kPlatformBaseVariable);
  return configured && *configured ? configured : kDefaultPlatformBase;
}

void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir) {
  auto state = std::make_unique<PlatformServerState>();
  std::string base = platform_base();
  auto port = local_platform_port(base);
  auto root = app.data_root();
  if (!port) {
    log::info(kLogTarget, "platform base {} is not on this machine; no local platform server", base);
  } else if (!root) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", root.error());
  } else if (platform_answers(*port)) {
    log::info(kLogTarget, "kestrelwin-platform already answers on port {}; using it", *port);
  } else {
    auto child = platform::spawn_child(
        exe_dir / kPlatformServerName,
        {"--port", std::to_string(*port), "--data-dir", (*root / "platform-data").string()}, {});
    if (!child) {
      log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", child.error());
    } else {
      log::info(kLogTarget, "kestrelwin-platform 已启动 PID={} port={}", child->pid(), *port);
      if (auto held = state->child.lock()) **held = std::move(*child);
    }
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
