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
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "http/instance_key.h"
#include "json/reader.h"
#include "platform/data_dir.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

enum class Occupant { nobody, ours, stranger };

// One GET on the port, read until the peer closes or 2 s pass; empty when
// nothing listens.
std::optional<std::string> http_get(int port, const std::string& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string reply;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return reply;
  }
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
  return reply;
}

// Whoever listens on the port: our platform server for `data_dir` only when
// it answers a fresh nonce with the proof under the key in that folder, so
// that no other process on the port is ever sent a password.
Occupant occupant_of(int port, const std::filesystem::path& data_dir) {
  std::string nonce = http::new_nonce();
  auto reply = http_get(port, std::string(http::kInstanceProofPath) + "?nonce=" + nonce);
  if (!reply) return Occupant::nobody;
  auto key = http::read_instance_key(data_dir);
  auto body_at = reply->find("\r\n\r\n");
  if (!key || !reply->starts_with("HTTP/1.1 200") || body_at == std::string::npos) return Occupant::stranger;
  auto parsed = json::parse(std::string_view(*reply).substr(body_at + 4));
  const json::Value* data = parsed ? parsed->get("data") : nullptr;
  const json::Value* proof = data ? data->get("proof") : nullptr;
  bool ours = proof && proof->is_string() && proof->as_string() == http::instance_proof(*key, nonce);
  return ours ? Occupant::ours : Occupant::stranger;
}

// A loopback port free at the moment of asking.
std::optional<int> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

// The base of the server this program started in place of a stranger on the
// configured port; empty otherwise.
std::mutex g_moved_base_mutex;
std::string g_moved_base;  // guarded by g_moved_base_mutex

void start_child(PlatformServerState& state, const std::filesystem::path& exe_dir, int port,
                 const std::filesystem::path& data_dir) {
  auto child = platform::spawn_child(exe_dir / kPlatformServerName,
                                     {"--port", std::to_string(port), "--data-dir", data_dir.string(), "--parent-pid",
                                      std::to_string(::getpid())},
                                     {}, data_dir / "platform.log");
  if (!child) {
    log::error(kLogTarget, "启动 kestrelwin-platform 失败: {}", child.error());
    return;
  }
  log::info(kLogTarget, "kestrelwin-platform 已启动 PID={} port={}", child->pid(), port);
  if (auto held = state.child.lock()) **held = std::move(*child);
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

void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir) {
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
    Occupant occupant = occupant_of(*port, data_dir);
    if (occupant == Occupant::ours) {
      log::info(kLogTarget, "kestrelwin-platform already serves this data folder on port {}; using it", *port);
    } else {
      if (occupant == Occupant::stranger) {
        auto other = free_loopback_port();
        log::error(kLogTarget,
                   "port {} is held by a server that is not this data folder's kestrelwin-platform; serving on {}",
                   *port, other ? std::to_string(*other) : std::string("no port"));
        port = other;
        std::lock_guard lock(g_moved_base_mutex);
        if (port) g_moved_base = fmt::format("http://127.0.0.1:{}", *port);
      }
      if (port) start_child(*state, exe_dir, *port, data_dir);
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
