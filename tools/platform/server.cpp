/*
 * Runs the local HTTP server and decides which requests reach a route handler. Server::create
 * prepares the data folder, catalog and store, then installs the shared checks and the route
 * groups; bind() must settle the port before run() serves. Each request passes the pre-routing
 * handler, which tests Host, the run's secret and Origin, with browser preflights answered before
 * the secret is asked for. A route's result then goes through answer(), which turns it into a
 * success or error reply. Handlers that need an identity call require_user or require_device,
 * which look up the bearer token by its hash.
 */
#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "crypto.h"
#include "http/loopback.h"
#include "http/run_secret.h"

namespace kw::platform_server {

namespace {

constexpr const char* kLogTarget = "kestrelwin_platform::server";
// The most a route reads, refused before it arrives.
size_t body_cap(const http::Request& req) {
  // A default cap of 0 is kept whatever the path. Tested after the paths, it would let such a
  // request to the OCR or chat routes have their larger caps.
  if (http::default_body_cap(req) == 0) return 0;
  if (req.path == "/api/v1/ai/ocr") return kOcrBodyCap;
  if (req.path == "/api/v1/ai/chat-stream" || req.path == "/api/v1/ai/chat/completions") return kChatBodyCap;
  return kBodyCap;
}

// Accounts, sessions and sign-in codes are the user's alone.
void make_private(const std::filesystem::path& path, std::filesystem::perms perms) {
  // Replace sets exactly these bits, so access for group and others is dropped. The error code
  // overload keeps a failure from throwing.
  std::error_code ec;
  std::filesystem::permissions(path, perms, std::filesystem::perm_options::replace, ec);
}

// The folder is 0700, as entering it needs the execute bit; files do with 0600.
constexpr auto kPrivateFolder = std::filesystem::perms::owner_all;
constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The database exists with the user's mode before SQLite opens it: its log
// and shared-memory files take the mode of the database file.
void create_private_file(const std::filesystem::path& path) {
  // Without O_TRUNC an existing database keeps its contents, and O_NOFOLLOW refuses a symbolic
  // link in its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  // The mode given to open() counts only when the file is created, so files left by an earlier run
  // are corrected here. Missing log and shared-memory files are skipped, not created.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = path.string() + suffix;
    if (std::filesystem::exists(file)) make_private(file, kPrivateFile);
  }
}

// A browser's question before a request of its page: it names the method
// and headers it would send, and cannot carry the secret.
bool is_preflight(const http::Request& req) {
  // An OPTIONS request lacking either header is not a preflight and has to pass the secret check
  // like any other.
  return req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method");
}

// The secret's header must be listed, or the browser would block the page requests that carry it.
// The browser may reuse the answer for 600 seconds, ten minutes.
void answer_preflight(http::Response& res) {
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 fmt::format("Authorization, Content-Type, X-User-Token, Accept, {}", http::kPlatformSecretHeader));
  res.set_header("Access-Control-Max-Age", "600");
  res.status = 204;
}

// login_name, user_name, email, phone and avatar from column `first` on.
Account account_from_row(const sqlite::Statement& stmt, int64_t id, int first) {
  // The query must select these five columns side by side in this order. session_of_token starts
  // at 2, after the session and account ids; load_account starts at 0.
  return Account{id, stmt.get_text(first), stmt.get_text(first + 1), stmt.get_text(first + 2),
                 stmt.get_text(first + 3), stmt.get_text(first + 4)};
}

}  // namespace

// A sliding window per key. With a limit of 3 in 60 seconds and calls at 0, 10 and 20, a call at
// 30 is refused; at 60 the first has expired and a call passes. Refused calls are not recorded, so
// retrying does not lengthen the wait.
bool RateLimiter::allow(const std::string& key, size_t limit, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  auto& events = events_[key];
  prune(events, window, now);
  if (events.size() >= limit) return false;
  events.push_back(now);
  return true;
}

// Looks without recording an event, and uses find so that asking about an unknown key does not
// create an entry.
size_t RateLimiter::count(const std::string& key, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  auto found = events_.find(key);
  if (found == events_.end()) return 0;
  prune(found->second, window, Clock::now());
  return found->second.size();
}

// The caller must hold mutex_. Events are appended in time order, so it can stop at the first one
// still inside the window; one exactly `window` old is dropped.
void RateLimiter::prune(std::deque<Clock::time_point>& events, std::chrono::seconds window, Clock::time_point now) {
  while (!events.empty() && now - events.front() >= window) events.pop_front();
}

Result<std::unique_ptr<Server>, std::string> Server::create(Options options) {
  if (options.secret.empty()) return err(std::string("no secret: every request must carry one"));
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) return err(fmt::format("无法创建数据目录 {}: {}", options.data_dir.string(), ec.message()));
  // The folder is closed to others before the database file is created in it.
  make_private(options.data_dir, kPrivateFolder);
  create_private_file(options.data_dir / "platform.sqlite");
  auto catalog = load_catalog(options.data_dir);
  if (!catalog) return err(catalog.error());
  auto store = Store::open(options.data_dir / "platform.sqlite");
  if (!store) return err(fmt::format("无法打开 {}: {}", (options.data_dir / "platform.sqlite").string(), store.error()));
  // `options` is moved from here on, so whatever needs its data_dir has to come earlier. The
  // server lives on the heap because route handlers keep its address; returning the unique_ptr
  // does not move the object.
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
  http_.set_body_cap(body_cap);
  // Returning `handled` ends the request with the reply set here, and only `unhandled` lets it go
  // on to a route. The order matters: each check assumes that the ones above it have passed.
  http_.set_pre_routing_handler([this](const http::Request& req, http::Response& res) {
    // A page elsewhere, on this machine or not, may still send simple
    // requests (a text/plain POST) and a name that resolves here by someone
    // else's DNS may carry them: both are refused before anything runs. No
    // Origin means no browser.
    if (!http::is_loopback_host(req.get_header_value("Host"))) {
      reply_error(res, ApiError{403, "只接受发往 127.0.0.1 或 localhost 的请求", 403});
      return http::Routing::handled;
    }
    // Has to come before the secret check: a refused preflight would stop the browser from sending
    // the real request that does carry the secret.
    if (is_preflight(req)) {
      if (!options_.page_origins.admit(req, res)) {
        reply_error(res, ApiError{403, "不接受来自 " + req.get_header_value("Origin") + " 的请求", 403});
        return http::Routing::handled;
      }
      answer_preflight(res);
      return http::Routing::handled;
    }
    // Any process of any account can reach the port and write any Origin:
    // only the run's secret tells the program and its pages from them.
    if (!http::same_secret(req.get_header_value(std::string(http::kPlatformSecretHeader)), options_.secret)) {
      // Our own page may read why (a secret of an earlier run); no other can.
      (void)options_.page_origins.admit(req, res);
      reply_error(res, ApiError{401, "只接受启动本服务的程序及其页面发来的请求：此请求缺少本次运行的密钥", 401});
      return http::Routing::handled;
    }
    // The secret alone is not enough: a request that has it is still refused when its Origin is
    // not admitted.
    if (!options_.page_origins.admit(req, res)) {
      reply_error(res, ApiError{403, "不接受来自 " + req.get_header_value("Origin") + " 的请求", 403});
      return http::Routing::handled;
    }
    // Catches OPTIONS requests that are not preflights but carry the secret, as get() and post()
    // register no route for that method.
    if (req.method == "OPTIONS") {
      answer_preflight(res);
      return http::Routing::handled;
    }
    return http::Routing::unhandled;
  });
  // Gives failures outside the handlers the same error form as the routes' own; statuses other
  // than 404 and 413 are passed on unchanged.
  http_.set_error_handler([](const http::Request&, http::Response& res) {
    if (res.status == 404) {
      reply_error(res, ApiError{404, "请求的接口不存在", 404});
    } else if (res.status == 413) {
      reply_error(res, ApiError{413, "请求体过大", 413});
    } else {
      reply_error(res, ApiError{res.status, "请求无法处理", res.status});
    }
  });
  // Rethrowing is the way to learn what an exception_ptr holds. Exceptions not derived from
  // std::exception carry no message, so they get a fixed text.
  http_.set_exception_handler([](const http::Request&, http::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      reply_error(res, internal_error(e.what()));
    } catch (...) {
      reply_error(res, internal_error("unknown exception"));
    }
  });
}

void Server::answer(const Handler& h, const http::Request& req, http::Response& res) {
  auto out = h(req);
  if (out) reply_ok(res, *out);
  else reply_error(res, out.error());
}

void Server::get(const std::string& path, Handler h) {
  http_.Get(path, [h = std::move(h)](const http::Request& req, http::Response& res) { answer(h, req, res); });
}

void Server::get_from_pages(const std::string& path, Handler h) {
  // An Origin present was checked before routing: here it only has to be there.
  get(path, [h = std::move(h)](const http::Request& req) -> ApiResult<json::Value> {
    if (!req.has_header("Origin")) return err(ApiError{403, "只接受本程序页面发来的请求", 403});
    return h(req);
  });
}

void Server::post(const std::string& path, Handler h) {
  http_.Post(path, [h = std::move(h)](const http::Request& req, http::Response& res) { answer(h, req, res); });
}

Result<int, std::string> Server::bind() {
  // With an inherited listening socket, options_.port is not used. In both branches port_ takes
  // the port the call reports, not the one asked for.
  if (options_.listen_fd) {
    auto adopted = http_.adopt(*options_.listen_fd);
    if (!adopted) return err(adopted.error());
    port_ = *adopted;
    return port_;
  }
  auto bound = http_.bind("127.0.0.1", options_.port);
  if (!bound) return err(fmt::format("无法监听 127.0.0.1:{} ({})", options_.port, bound.error()));
  port_ = *bound;
  return port_;
}

void Server::run() { http_.run(); }

// Keeps three outcomes apart: an error when the database fails, an empty optional when no live
// session matches, and the session with its account otherwise.
ApiResult<std::optional<UserSession>> Server::session_of_token(const std::string& token) {
  // Asked on most requests: read beside the writer, not behind it, and in
  // one statement, whose read is one state of the file without a BEGIN and
  // COMMIT around it.
  auto reader = store_->read();
  if (!reader) return err(internal_error(reader.error()));
  auto stmt = reader->db().prepare_cached(
      "SELECT s.id, s.account_id, a.login_name, a.user_name, a.email, a.phone, a.avatar "
      "FROM user_sessions s JOIN accounts a ON a.id = s.account_id "
      "WHERE s.access_hash = ?1 AND s.revoked = 0 AND s.access_expires > ?2");
  if (!stmt) return err(internal_error(stmt.error()));
  // The table holds token hashes, so the token is hashed before it is compared. Expiry is strict:
  // with access_expires at 1000 a token works at 999 and no longer at 1000.
  if (auto bound = stmt->bind_all({sha256_hex(token), now_seconds()}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return std::optional<UserSession>();
  return std::optional<UserSession>(UserSession{stmt->get_int(0), account_from_row(*stmt, stmt->get_int(1), 2)});
}

// A missing token and an unknown, revoked or expired one get the same answer. A database failure
// stays an internal error, so the client is not told to sign in again because of it.
ApiResult<Account> Server::require_user(const http::Request& req) {
  auto token = bearer_token(req);
  if (!token) return err(auth_required());
  auto session = session_of_token(*token);
  if (!session) return err(session.error());
  if (!*session) return err(auth_required());
  return std::move((*session)->account);
}

// Device tokens live in a table of their own, so a user's token does not pass here. The account id
// is optional, as a device session may have none.
ApiResult<DeviceSession> Server::require_device(const http::Request& req) {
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

// Writes one line per call, with a tab between the two texts. Neither is escaped, so they must not
// contain tabs or line breaks.
void Server::append_outbox(const char* file, const std::string& first, const std::string& second) {
  std::lock_guard lock(outbox_mutex_);
  auto path = options_.data_dir / file;
  std::string line = first + '\t' + second + '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // fchmod corrects a file that already existed with a wider mode, and a failure there stops the
  // write. A short write counts as a failure too.
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  // The caller is not told of a failure. The log names the path but not the line's contents.
  if (!written) log::error(kLogTarget, "cannot append to {}", path.string());
}

// The caller passes a connection it already holds. An id without a row is answered as not signed
// in, not as an internal error.
ApiResult<Account> load_account(sqlite::Connection& db, int64_t id) {
  auto stmt = db.prepare_cached("SELECT login_name, user_name, email, phone, avatar FROM accounts WHERE id = ?1");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({id}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return err(auth_required());
  return account_from_row(*stmt, id, 0);
}

// The keys clients read differ from the field names, as with phone and "phonenumber", so renaming
// a field must not change them.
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
