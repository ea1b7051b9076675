// The local platform server: accounts, device sessions, the token account,
// the hosted-model catalogue, hosted chat and OCR, version checks and
// reports, on 127.0.0.1 only.
#pragma once

#include "http/page_origins.h"
#include "http/server.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api.h"
#include "catalog.h"
#include "store.h"

namespace kw::platform_server {

struct Options {
  int port = 0;
  std::optional<int> listen_fd;  // a listening socket to serve in place of binding `port`
  std::filesystem::path data_dir;
  bool test_hooks = false;
  std::optional<std::filesystem::path> releases_dir;
  std::string ai_upstream;  // OpenAI-compatible base address, "" = none
  std::string ai_key;       // read from --ai-key-file, never logged
  // The pages that may call it from a browser: the window's and those its
  // starter names with --page-origin.
  http::PageOrigins page_origins;
  // This run's secret, which every request carries (http::kPlatformSecretHeader):
  // the program that started the server hands it to its own pages only.
  std::string secret;
  // The page never refreshes an account session and keeps it until the user
  // signs out, so account tokens live long; device sessions are refreshed.
  int64_t access_ttl = 30 * 24 * 3600;
  int64_t device_ttl = 24 * 3600;
  int64_t refresh_ttl = 90 * 24 * 3600;
};

// Sliding-window counters kept in memory: they guard against bursts and
// need not survive a restart.
class RateLimiter {
 public:
  // Records one event under `key` and answers whether it stays within
  // `limit` events per `window`.
  bool allow(const std::string& key, size_t limit, std::chrono::seconds window);
  // How many events `key` had within `window`, without recording one.
  size_t count(const std::string& key, std::chrono::seconds window);

 private:
  using Clock = std::chrono::steady_clock;
  void prune(std::deque<Clock::time_point>& events, std::chrono::seconds window, Clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> events_;  // guarded by mutex_
};

struct Account {
  int64_t id = 0;
  std::string login_name, user_name, email, phone, avatar;
};

// A signed-in account and the sign-in it was reached through.
struct UserSession {
  int64_t id = 0;
  Account account;
};

struct DeviceSession {
  int64_t id = 0;
  std::string device_id;
  std::optional<int64_t> account_id;
};

class Server;
using Handler = std::function<ApiResult<json::Value>(const http::Request&)>;

class Server {
 public:
  static Result<std::unique_ptr<Server>, std::string> create(Options options);

  // Binds 127.0.0.1:port, or takes over the listening socket; the port
  // served.
  Result<int, std::string> bind();
  // Serves until stop(); returns when the listener has ended.
  void run();
  void stop() { http_.stop(); }

  Options& options() { return options_; }
  Store& store() { return *store_; }
  RateLimiter& limits() { return limits_; }
  const Catalog& catalog() const { return catalog_; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The account of a valid user access token, else "kw-auth-required".
  ApiResult<Account> require_user(const http::Request& req);
  ApiResult<DeviceSession> require_device(const http::Request& req);
  ApiResult<std::optional<UserSession>> session_of_token(const std::string& token);

  void get(const std::string& path, Handler h);
  // A GET that creates or counts something. A browser sends no Origin with
  // the GET of an <img>, a link or a script, so any page could make it
  // from its own; this route takes only requests that carry the Origin of
  // one of the program's pages (a fetch from another origin carries its
  // own). Other methods need no such route: a browser always names the
  // page that sends them, and a page not ours is refused before routing.
  void get_from_pages(const std::string& path, Handler h);
  void post(const std::string& path, Handler h);
  http::Server& http() { return http_; }

  // Appends "first<TAB>second" to a file in the data folder (mode 0600).
  void append_outbox(const char* file, const std::string& first, const std::string& second);

 private:
  Server(Options options, std::unique_ptr<Store> store, Catalog catalog)
      : options_(std::move(options)), store_(std::move(store)), catalog_(std::move(catalog)) {}
  void install_common();
  static void answer(const Handler& h, const http::Request& req, http::Response& res);

  Options options_;
  std::unique_ptr<Store> store_;
  Catalog catalog_;
  RateLimiter limits_;
  http::Server http_;
  std::mutex outbox_mutex_;
  int port_ = 0;
};

void register_account_routes(Server& server);
void register_device_routes(Server& server);
void register_token_routes(Server& server);
void register_hosted_ai_routes(Server& server);
void register_release_routes(Server& server);

// The admin command: stores a voucher worth `tokens`.
Result<void, std::string> add_voucher(const std::filesystem::path& data_dir, const std::string& code, int64_t tokens);

// Reads a user's public record.
ApiResult<Account> load_account(sqlite::Connection& db, int64_t id);
json::Value account_json(const Account& a);

}  // namespace kw::platform_server
