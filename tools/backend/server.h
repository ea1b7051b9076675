// The HTTP side of torva-backend: 127.0.0.1 only, requests that carry this
// run's secret only (whatever their Origin), the page's own origins only,
// every route under /api.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "http/page_origins.h"
#include "upstream.h"

namespace kw::backend {

struct Config {
  int port = 3001;  // 0: any free port
  // A socket bound to a loopback address and listening, served in place of
  // binding `port` (the program that starts the backend binds it).
  std::optional<int> listen_fd;
  std::filesystem::path data_root;
  Timeouts timeouts;
  size_t media_body_limit = 64u << 20;
  size_t body_limit = 4u << 20;
  // The pages that may call it from a browser.
  http::PageOrigins page_origins;
  // This run's secret, which every request carries (http::kBackendSecretHeader):
  // the program that started the backend hands it to its own pages only.
  std::string secret;
  // The platform server the program started beside the backend, and that
  // server's secret, which the backend adds to its requests there (hosted
  // models) and to no other; empty when there is none.
  std::string platform_base;
  std::string platform_secret;
  // The most the stored files of the backend's profile may hold together;
  // an upload, a text write or a copy that would pass it is refused.
  uint64_t store_limit = 1ull << 30;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>, std::string> create(const Config& config);
  ~Server();
  // The port actually bound.
  int port() const;
  // Serves until stop(); false when the listening socket failed.
  bool run();
  void stop();
  bool listening() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::backend
