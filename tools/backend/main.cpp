// torva-backend: the companion backend the program starts beside itself.
//
//   TORVA_DATA_ROOT   its data folder (required)
//   PORT              the port on 127.0.0.1; 0 picks a free one
//   --port N          the same, ahead of PORT
//   TORVA_BACKEND_PORT  ahead of both: lets copies run side by side (the
//                     tests set 0, so the programs they start never meet
//                     on 3001)
//   TORVA_LISTEN_FD   ahead of all three: a listening loopback socket to
//                     serve, bound by the program that started it (which
//                     then knows the port before the backend runs)
//   TORVA_UPSTREAM_TIMEOUT_MS   the vendors' idle and total time-out
//   TORVA_PARENT_PID  the program that started it (the shell sets it)
//   TORVA_PAGE_ORIGINS  the origins of the program's pages beside the
//                     window's (serve mode's page), space-separated; a
//                     browser page of any other origin is refused
//   TORVA_BACKEND_SECRET  this run's secret (required): a request without it
//                     in its X-Torva-Secret header is answered 401. Taken
//                     out of the environment once read, so that nothing
//                     the backend starts inherits it.
//   TORVA_STORE_LIMIT  the most the stored files of its profile may hold
//                     together, in bytes (1 GiB unless set)
//   TORVA_PLATFORM_BASE, TORVA_PLATFORM_SECRET  the platform server the
//                     program started and its run's secret, which requests
//                     to hosted models there carry (X-Kestrelwin-Secret);
//                     the secret is taken out of the environment once read
//
// Once listening it prints "torva-backend listening on 127.0.0.1:<port>".
// It ends with its parent, so that a program that dies without its exit
// path leaves no backend holding the port.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "http/signal_stop.h"
#include "server.h"
#include "upstream.h"

namespace {

std::optional<int> parse_port(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

// A descriptor handed over by the starter: 3 and up (0 to 2 are the streams).
std::optional<int> parse_descriptor(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 3 || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<long> parse_positive(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0) return std::nullopt;
  return v;
}

// A backend whose program is gone has no one to serve and would only hold
// the port: it ends with its parent (after the parent death signal is set,
// a parent that was already gone is seen through the pid it passed).
bool parent_gone(pid_t parent_at_start) {
  if (getppid() != parent_at_start) return true;
  const char* expected = std::getenv("TORVA_PARENT_PID");
  return expected && *expected && std::to_string(parent_at_start) != expected;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (parent_gone(parent)) return 0;

  kw::backend::Config config;
  const char* port_text = std::getenv("PORT");
  const char* port_override = std::getenv("TORVA_BACKEND_PORT");
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port_text = argv[++i];
    } else {
      std::fprintf(stderr, "torva-backend: unknown argument: %s\nusage: torva-backend [--port N]\n", argv[i]);
      return 2;
    }
  }
  if (port_override && *port_override) port_text = port_override;
  if (const char* fd_text = std::getenv("TORVA_LISTEN_FD"); fd_text && *fd_text) {
    auto fd = parse_descriptor(fd_text);
    if (!fd) {
      std::fprintf(stderr, "torva-backend: invalid TORVA_LISTEN_FD: %s\n", fd_text);
      return 2;
    }
    config.listen_fd = *fd;
    port_text = nullptr;
  }
  if (port_text) {
    auto port = parse_port(port_text);
    if (!port) {
      std::fprintf(stderr, "torva-backend: invalid port: %s\n", port_text);
      return 2;
    }
    config.port = *port;
  }
  const char* root = std::getenv("TORVA_DATA_ROOT");
  if (!root || !*root) {
    std::fprintf(stderr, "torva-backend: TORVA_DATA_ROOT is not set\n");
    return 2;
  }
  config.data_root = root;
  if (const char* origins = std::getenv("TORVA_PAGE_ORIGINS")) config.page_origins = kw::http::PageOrigins(origins);
  if (const char* secret = std::getenv("TORVA_BACKEND_SECRET"); secret && *secret) {
    config.secret = secret;
    ::unsetenv("TORVA_BACKEND_SECRET");
  } else {
    std::fprintf(stderr, "torva-backend: TORVA_BACKEND_SECRET is not set\n");
    return 2;
  }
  if (const char* base = std::getenv("TORVA_PLATFORM_BASE"); base && *base) config.platform_base = base;
  if (const char* secret = std::getenv("TORVA_PLATFORM_SECRET"); secret && *secret) {
    config.platform_secret = secret;
    ::unsetenv("TORVA_PLATFORM_SECRET");
  }
  if (const char* limit = std::getenv("TORVA_STORE_LIMIT"); limit && *limit) {
    auto bytes = parse_positive(limit);
    if (!bytes) {
      std::fprintf(stderr, "torva-backend: invalid TORVA_STORE_LIMIT: %s\n", limit);
      return 2;
    }
    config.store_limit = static_cast<uint64_t>(*bytes);
  }
  if (auto ms = parse_positive(std::getenv("TORVA_UPSTREAM_TIMEOUT_MS"))) {
    config.timeouts.idle_ms = *ms;
    config.timeouts.total_ms = *ms;
  }

  std::signal(SIGPIPE, SIG_IGN);
  // A stop that comes before the server exists simply ends the process.
  kw::http::SignalStop signals;
  kw::backend::init_upstream();
  auto server = kw::backend::Server::create(config);
  if (!server) {
    std::fprintf(stderr, "torva-backend: %s\n", server.error().c_str());
    return 1;
  }
  // Declared after the server, so it is detached (and a stop in progress has
  // ended) before the server is destroyed.
  auto stop_attached = signals.attach([s = server->get()] { s->stop(); });
  std::cout << "torva-backend listening on 127.0.0.1:" << (*server)->port() << std::endl;
  bool ok = (*server)->run();
  return ok ? 0 : 1;
}
