#include "server.h"

#include <fstream>

#include "common/log.h"
#include "crypto.h"

namespace kw::platform_server {

namespace {

constexpr const char* kLogTarget = "kestrelwin_platform::server";
// OCR bodies carry a whole image or document; every other route is held to kBodyCap.
constexpr size_t kLargestBody = 24u << 20;

// The page is served from the window's own scheme or, in serve mode, from a
// loopback address; nothing else may read replies from a browser.
bool allowed_origin(const std::string& origin) {
  if (origin == "kestrel://localhost") return true;
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (std::string_view(origin).starts_with(prefix)) {
      std::string_view port = std::string_view(origin).substr(prefix.size());
      return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

bool RateLimiter::allow(const std::string& key, size_t limit, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  auto& events = events_[key];
  prune(events, window, now);
  if (events.size() >= limit) return false;
  events.push_back(now);
  return true;
}

size_t RateLimiter::count(const std::string& key, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  auto found = events_.find(key);
  if (found == events_.end()) return 0;
  prune(found->second, window, Clock::now());
  return found->second.size();
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  events_.erase(key);
}

void RateLimiter::prune(std::deque<Clock::time_point>& events, std::chrono::seconds window, Clock::time_point now) {
  while (!events.empty() && now - events.front() >= window) events.pop_front();
}

Result<std::unique_ptr<Server>, std::string> Server::create(Options options) {
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return err(fmt::format("无法创建数据目录 {}: {}", options.data_dir.string(), ec.message()));
  auto catalog = load_catalog(options.data_dir);
  if (!catalog) return err(catalog.error());
  auto store = Store::open(options.data_dir / "platform.sqlite");
  if (!store) return err(fmt::format("无法打开 {}: {}", (options.data_dir / "platform.sqlite").string(), store.error()));
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(*store), std::move(*catalog)));
  server->install_common();
  register_account_routes(*server);
  register_device_routes(*server);
  register_token_routes(*server);
  register_hosted_ai_routes(*server);
  register_release_routes(*server);
  return server;
}

void Server::install_common() {
  // Sign-ins hash for tens of milliseconds; enough threads keep twenty
  // keep-alive connections from queueing behind each other.
  http_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  http_.set_payload_max_length(kLargestBody);
  http_.set_read_timeout(30);
  http_.set_keep_alive_max_count(1000);
  http_.set_keep_alive_timeout(5);
  http_.set_write_timeout(300);
  http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (req.method == "OPTIONS") {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-User-Token, Accept");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) {
      reply_error(res, ApiError{404, "请求的接口不存在", 404});
    } else if (res.status == 413) {
      reply_error(res, ApiError{413, "请求体过大", 413});
    } else {
      reply_error(res, ApiError{res.status, "请求无法处理", res.status});
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      reply_error(res, internal_error(e.what()));
    } catch (...) {
      reply_error(res, internal_error("unknown exception"));
    }
  });
}

void Server::answer(const Handler& h, const httplib::Request& req, httplib::Response& res) {
  auto out = h(req);
  if (out) reply_ok(res, *out);
  else reply_error(res, out.error());
}

void Server::get(const std::string& path, Handler h) {
  http_.Get(path, [h = std::move(h)](const httplib::Request& req, httplib::Response& res) { answer(h, req, res); });
}

void Server::post(const std::string& path, Handler h) {
  http_.Post(path, [h = std::move(h)](const httplib::Request& req, httplib::Response& res) { answer(h, req, res); });
}

Result<int, std::string> Server::bind() {
  port_ = options_.port == 0 ? http_.bind_to_any_port("127.0.0.1")
                             : (http_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port_ < 0) return err(fmt::format("无法监听 127.0.0.1:{}", options_.port));
  return port_;
}

void Server::run() { http_.listen_after_bind(); }

ApiResult<std::optional<Account>> Server::account_of_token(const std::string& token) {
  auto [lock, db] = store_->lock();
  auto id = db.query_int(
      "SELECT account_id FROM user_sessions WHERE access_hash = ?1 AND revoked = 0 AND access_expires > ?2",
      {sha256_hex(token), now_seconds()});
  if (!id) return err(internal_error(id.error()));
  if (!*id) return std::optional<Account>();
  auto account = load_account(db, **id);
  if (!account) return err(account.error());
  return std::optional<Account>(std::move(*account));
}

ApiResult<Account> Server::require_user(const httplib::Request& req) {
  auto token = bearer_token(req);
  if (!token) return err(auth_required());
  auto account = account_of_token(*token);
  if (!account) return err(account.error());
  if (!*account) return err(auth_required());
  return std::move(**account);
}

ApiResult<DeviceSession> Server::require_device(const httplib::Request& req) {
  auto token = bearer_token(req);
  if (!token) return err(auth_required());
  auto [lock, db] = store_->lock();
  auto stmt = db.prepare_cached(
      "SELECT id, device_id, account_id FROM device_sessions "
      "WHERE access_hash = ?1 AND revoked = 0 AND access_expires > ?2");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({sha256_hex(*token), now_seconds()}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return err(auth_required());
  return DeviceSession{stmt->get_int(0), stmt->get_text(1), stmt->get_opt_int(2)};
}

void Server::append_outbox(const char* file, const std::string& first, const std::string& second) {
  std::lock_guard lock(outbox_mutex_);
  std::ofstream out(options_.data_dir / file, std::ios::app | std::ios::binary);
  out << first << '\t' << second << '\n';
  if (!out) log::error(kLogTarget, "cannot append to {}", (options_.data_dir / file).string());
}

ApiResult<Account> load_account(sqlite::Connection& db, int64_t id) {
  auto stmt = db.prepare_cached("SELECT login_name, user_name, email, phone, avatar FROM accounts WHERE id = ?1");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({id}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return err(auth_required());
  return Account{id, stmt->get_text(0), stmt->get_text(1), stmt->get_text(2), stmt->get_text(3), stmt->get_text(4)};
}

json::Value account_json(const Account& a) {
  json::Object o;
  o.set("userId", a.id);
  o.set("loginName", a.login_name);
  o.set("userName", a.user_name);
  o.set("email", a.email);
  o.set("phonenumber", a.phone);
  o.set("avatar", a.avatar);
  return json::Value(std::move(o));
}

}  // namespace kw::platform_server
