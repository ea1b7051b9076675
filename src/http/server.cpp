#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace kw::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "http";
// What a connection that is being closed may still send us after the reply,
// read and dropped so that the client sees the reply rather than a reset.
constexpr size_t kDrainBytes = 4 * kMiB;
constexpr auto kDrainTime = std::chrono::seconds(1);

// A positive whole number from the environment, else `fallback`.
long long env_positive(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  return *end || value <= 0 ? fallback : value;
}

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(env_positive(name, fallback.count()));
}

bool iequals(std::string_view a, std::string_view b) {
  return !CaseInsensitiveLess{}(a, b) && !CaseInsensitiveLess{}(b, a);
}

void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The threads that serve the sockets, and handlers on the thread that read
// their request: handing a request to another thread and its reply back
// costs two wake-ups, about 0.1 ms, on every request. Leader and followers.
// While requests come on one connection, one thread serves the sockets and
// a handler it runs leaves them unserved: a watchdog checks every
// `kWatchTick` and, when the same handler has held them since its previous
// check, calls a follower (a parked thread, else a new one), so a handler
// that waits (hashing a password, an upstream call, a command) holds up
// other connections for at most two ticks. Calling the follower as each
// handler starts cost a cross-thread wake-up on every request, and so did
// a second thread waiting on the sockets: the reactor's thread, taking a
// completion, wakes the other to wait on the sockets in its place. While
// requests come on several connections (the watchdog sees handlers from
// more than one since its previous check), up to `first` threads serve the
// sockets and a handler that leaves none on them calls a follower at once,
// so requests on other connections run beside it. With `max_handlers`
// running, further requests queue for the next thread that finishes one,
// and the sockets stay served. Threads stay for the server's life, but a
// thread that finds more than wanted waiting when it has run a handler
// parks until a follower is called. The reactor wakes its waiting threads
// in turn as requests arrive; with every thread ever started waiting there
// (65 after 64 handlers at once) those wake-ups and the contention for the
// reactor made the slowest requests several times slower than a
// single-threaded server's. The watchdog sleeps once the sockets have been
// served for `kWatchQuiet` ticks on end with no handler from another
// connection, and the next handler to leave them unserved wakes it.
class Threads {
 public:
  Threads(asio::io_context& io, size_t first, size_t max_handlers)
      : io_(io), first_(std::max<size_t>(first, 1)), max_handlers_(std::max<size_t>(max_handlers, 1)) {}
  ~Threads() { join(); }

  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Serves on the calling thread and `first` - 1 more until the context runs
  // out of work, then joins every thread started meanwhile.
  void run() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    serve();
    join();
  }

  // True: the caller runs its handler now, then calls `leave`. False: the
  // handler limit is reached and `queued` runs when a running handler ends.
  // `source` tells the connections apart.
  bool enter(const void* source, std::function<void()> queued) {
    std::lock_guard lock(mutex_);
    if (source != last_source_) {
      last_source_ = source;
      ++switches_;
    }
    if (in_handlers_ >= max_handlers_) {
      queued_.push_back(std::move(queued));
      return false;
    }
    ++in_handlers_;
    if (serving_locked() == 0) leave_sockets_locked();
    return true;
  }

  // Runs what queued meanwhile, then frees the thread for the sockets.
  void leave() {
    std::unique_lock lock(mutex_);
    while (!queued_.empty()) {
      auto task = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    --in_handlers_;
  }

 private:
  // Runs completions until the context runs out of work (the server has
  // stopped), parking between them while enough others wait on the
  // sockets; then lets every parked thread end too.
  void serve() {
    while (io_.run_one() > 0) park_if_spare();
    std::lock_guard lock(mutex_);
    stopping_ = true;
    called_.notify_all();
    watch_.notify_all();
  }

  // Threads on the sockets: neither parked nor in a handler.
  size_t serving_locked() const { return count_ - parked_ - in_handlers_; }

  // The caller's handler leaves the sockets unserved: a new spell for the
  // watchdog to time, waking it (started on the first spell) if it sleeps.
  void leave_sockets_locked() {
    ++spells_;
    // Requests on several connections: a follower now, as each would
    // otherwise wait for the handlers before it.
    if (wanted_ > 1) call_follower_locked();
    if (!watchdog_.joinable() && !joined_) watchdog_ = std::thread([this] { watch(); });
    if (watchdog_asleep_) watch_.notify_one();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    size_t seen = spells_;
    size_t switches_seen = switches_;
    size_t quiet = 0;
    while (!stopping_) {
      if (quiet >= kWatchQuiet) {
        wanted_ = 1;
        watchdog_asleep_ = true;
        watch_.wait(lock, [&] { return stopping_ || spells_ != seen; });
        watchdog_asleep_ = false;
        quiet = 0;
        seen = spells_;
        switches_seen = switches_;
        continue;
      }
      watch_.wait_for(lock, kWatchTick, [&] { return stopping_; });
      if (stopping_) break;
      // Requests on several connections: up to `first_` threads serve.
      bool mixed = switches_ != switches_seen;
      wanted_ = mixed ? first_ : 1;
      // The spell seen at the previous check still holds the sockets.
      bool held = serving_locked() == 0 && spells_ == seen;
      if (held || serving_locked() < wanted_) call_follower_locked();
      quiet = !mixed && spells_ == seen && serving_locked() > 0 ? quiet + 1 : 0;
      seen = spells_;
      switches_seen = switches_;
    }
  }

  void park_if_spare() {
    std::unique_lock lock(mutex_);
    if (stopping_ || serving_locked() <= wanted_) return;
    ++parked_;
    called_.wait(lock, [&] { return calls_ > 0 || stopping_; });
    // A call took this thread off the parked count already.
    if (calls_ > 0) --calls_;
    else --parked_;
  }

  void call_follower_locked() {
    if (parked_ == 0) return start_locked();
    --parked_;
    ++calls_;
    called_.notify_one();
  }

  void start_locked() {
    if (joined_) return;
    ++count_;
    threads_.emplace_back([this] { serve(); });
  }

  void join() {
    join_watchdog();
    while (true) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) {
          joined_ = true;
          return;
        }
        batch.swap(threads_);
      }
      for (auto& t : batch) {
        // The last owner of the server may let it go on one of its own threads.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
    }
  }

  void join_watchdog() {
    std::thread watchdog;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      watch_.notify_all();
      watchdog.swap(watchdog_);
    }
    if (watchdog.joinable()) watchdog.join();
  }

  static constexpr std::chrono::milliseconds kWatchTick{1};
  static constexpr size_t kWatchQuiet = 100;

  asio::io_context& io_;
  const size_t first_;
  const size_t max_handlers_;
  std::mutex mutex_;
  std::condition_variable called_;
  std::condition_variable watch_;
  std::thread watchdog_;                          // guarded by mutex_
  std::vector<std::thread> threads_;              // guarded by mutex_
  std::deque<std::function<void()>> queued_;      // guarded by mutex_
  size_t count_ = 0;                              // threads serving, parked or in handlers, the caller of run() among them; guarded by mutex_
  size_t in_handlers_ = 0;                        // guarded by mutex_
  size_t parked_ = 0;                             // parked and not yet called; guarded by mutex_
  size_t calls_ = 0;                              // calls not yet taken by a parked thread; guarded by mutex_
  size_t spells_ = 0;                             // times a handler left the sockets unserved; guarded by mutex_
  size_t switches_ = 0;                           // handlers that came from another connection than the one before; guarded by mutex_
  const void* last_source_ = nullptr;             // guarded by mutex_
  size_t wanted_ = 1;                             // threads to keep on the sockets; guarded by mutex_
  bool watchdog_asleep_ = false;                  // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  bool joined_ = false;                           // guarded by mutex_
};

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  // What every path the pattern matches starts with, so that most routes
  // are passed over without running their expression; the whole path when
  // the pattern is plain text, which then needs no expression at all.
  std::string prefix;
  bool plain = false;
};

// The literal text a route pattern starts with: up to its first special
// character, without the character before a quantifier (which may make it
// optional). A pattern with an alternative anywhere has none.
Route make_route(std::string method, const std::string& pattern, Handler handler) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  Route route{std::move(method), std::regex(pattern), std::move(handler), {}, false};
  if (pattern.find('|') != std::string::npos) return route;
  size_t end = pattern.find_first_of(kSpecial);
  if (end == std::string::npos) {
    route.prefix = pattern;
    route.plain = true;
    return route;
  }
  if (end > 0 && std::string_view("?*{").find(pattern[end]) != std::string_view::npos) --end;
  route.prefix = pattern.substr(0, end);
  return route;
}

// The bytes of large request bodies held at once (server.h, 9). A body
// that does not fit waits in line; `give_back` hands the freed room to
// those first in line that now fit, through the callback each left.
class BodyBudget {
 public:
  using Granted = std::function<void()>;
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}

  // True: `bytes` are taken now. False: `granted` runs, with them taken,
  // once they fit; it must not call back into the budget.
  bool take(size_t bytes, Granted granted) {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() && fits_locked(bytes)) {
      held_ += bytes;
      return true;
    }
    waiting_.push_back({bytes, std::move(granted)});
    return false;
  }

  void give_back(size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    while (!waiting_.empty() && fits_locked(waiting_.front().bytes)) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      held_ += next.bytes;
      next.granted();
    }
  }

  // At a stop: the bodies in line are never read (and their connections,
  // which the line keeps, go).
  void drop_waiting() {
    std::deque<Waiting> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(waiting_);
    }
  }

 private:
  struct Waiting {
    size_t bytes;
    Granted granted;
  };

  bool fits_locked(size_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }

  std::mutex mutex_;
  const size_t capacity_;
  size_t held_ = 0;                // guarded by mutex_
  std::deque<Waiting> waiting_;    // guarded by mutex_
};

class Connection;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Limits l)
      : limits(l),
        threads(io, l.io_threads, l.max_workers),
        bodies(l.bodies_in_memory),
        guard(asio::make_work_guard(io)),
        acceptor(asio::make_strand(io)) {}

  Limits limits;
  std::vector<Route> routes;
  PreRoutingHandler pre_routing;
  BodyCap body_cap = default_body_cap;
  Handler error_handler;
  ExceptionHandler exception_handler;
  Logger logger;
  Threads threads;
  BodyBudget bodies;

  std::mutex streams_mutex;
  std::condition_variable streams_ended;
  size_t streams = 0;  // guarded by streams_mutex

  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;  // guarded by connections_mutex

  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
  int port = -1;

  // Last, so that handlers still queued at destruction find the rest alive.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // On a strand of its own: accepting, and closing at a stop, never run at
  // once on two I/O threads.
  tcp::acceptor acceptor;

  void accept_next();
  // Below the connection cap, true. At it, closes a connection that lingers
  // after its last reply, else the one that has sent the least for the
  // time it has waited for or read its request (see server.h, 3), so that a
  // newcomer is served; false when every connection has a request past its
  // arrival (a handler, a reply, a stream).
  bool make_room();
  void close_all();
};

namespace {

using Work = std::shared_ptr<asio::executor_work_guard<asio::io_context::executor_type>>;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBusy = 0;
constexpr std::int64_t kClosing = -1;
// Before any wait for a request: a connection that has had its reply and
// only reads what its client still sends.
constexpr std::int64_t kAnswered = 1;
// Enough for a whole ordinary head in one read.
constexpr size_t kFirstRead = 8 * 1024;

std::string reply_head(const Response& res, bool keep_alive, std::optional<size_t> length) {
  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  text::append_decimal(head, res.status);
  head += ' ';
  head += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
  head += "\r\n";
  for (const auto& [key, value] : res.headers) {
    if (iequals(key, "Content-Length") || iequals(key, "Transfer-Encoding") || iequals(key, "Connection")) continue;
    head += key;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (length) {
    head += "Content-Length: ";
    text::append_decimal(head, *length);
    head += "\r\n";
  } else {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        limits_(server_->limits),
        stream_(std::move(socket)),
        head_timer_(stream_.get_executor()) {}

  ~Connection() {
    give_back_body();
    std::lock_guard lock(server_->connections_mutex);
    server_->connections.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(server_->connections_mutex);
      server_->connections.emplace(this, weak_from_this());
    }
    // Replies are first written straight from the thread that made them
    // (see send_reply); a write that would block answers so instead of
    // waiting.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    // The peer stays the same for the connection's life: asked once, not
    // on every request.
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = peer.address().to_string();
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  void close_from_outside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // When the connection began to wait for its request (its head and body
  // arrive under the same mark), kBusy once the request has arrived and
  // until its reply is written, kAnswered while it lingers after its last
  // reply, kClosing once closed or chosen to make room for a newcomer.
  std::int64_t arriving_since() const { return arriving_since_.load(); }
  // The bytes its client has sent since arriving_since().
  std::uint64_t received() const { return received_.load(); }

  // Chooses a connection still in the state `seen` to make room: false when
  // its request has arrived meanwhile. Once chosen it no longer counts as
  // open, so that the next newcomer before its close has run does not close
  // a second one.
  bool claim_for_closing(std::int64_t seen) { return arriving_since_.compare_exchange_strong(seen, kClosing); }

 private:
  void read_head() {
    give_back_body();
    req_ = Request{};
    res_ = Response{};
    route_ = nullptr;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
    // The route's cap is applied once the head names the route. (No limit
    // at all, boost::none, reads as exceeded in this version's check.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_never();
    auto now = Clock::now();
    head_deadline_ = now + limits_.head_timeout;
    watch_head_deadline();
    // From here until the request has arrived the connection is one the
    // server may close when it is full, judged by what it sends.
    received_ = buffer_.size();
    arriving_since_ = std::max<std::int64_t>(now.time_since_epoch().count(), kAnswered + 1);
    read_rest_of_head();
  }

  // The request stops arriving: from here until its reply is written the
  // connection is never chosen to make room. False when it was chosen
  // meanwhile.
  bool arrived() { return arriving_since_.exchange(kBusy) != kClosing; }
  bool chosen_to_make_room() const { return arriving_since_.load() == kClosing; }

  // The head's time limit is kept by one timer per connection that is
  // started once and, when it fires early, waits again for the deadline of
  // the request now awaited: the stream's own time-out starts a wait and
  // cancels it on every read, and each cancelled wait posted a completion
  // that woke another thread (a third of the time spent on a cheap request).
  void watch_head_deadline() {
    if (head_timer_waiting_) return;
    head_timer_waiting_ = true;
    head_timer_.expires_at(head_deadline_);
    head_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_head_timer(ec); });
  }

  void on_head_timer(beast::error_code ec) {
    head_timer_waiting_ = false;
    // Cancelled (closed), or a head complete: the next request's wait starts it again.
    if (ec || closed_ || head_deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < head_deadline_) return watch_head_deadline();
    close();
  }

  // Reads the head a read at a time rather than through Beast's read of a
  // whole head, so that what has arrived so far is counted as it comes.
  void read_rest_of_head() {
    beast::error_code ec;
    if (parse_buffered([this] { return parser_->is_header_done(); }, ec) || ec) return on_head(ec);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->on_head_bytes(ec, n);
    });
  }

  void on_head_bytes(beast::error_code ec, size_t n) {
    if (ec || chosen_to_make_room()) return close();
    buffer_.commit(n);
    received_ += n;
    read_rest_of_head();
  }

  // Feeds the bytes already read to the parser, on this thread: Beast's own
  // read posts its completion when the buffer already holds what it needs,
  // which wakes another thread on every request. True once `done` holds;
  // false when more bytes are needed or the parser failed (`ec`).
  template <class Done>
  bool parse_buffered(Done done, beast::error_code& ec) {
    while (!done() && buffer_.size() > 0) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || used == 0) return false;
    }
    return done();
  }

  void on_head(beast::error_code ec) {
    head_deadline_ = Clock::time_point::max();
    if (ec) {
      if (ec == bhttp::error::header_limit) return refuse(431);
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return refuse(400);
      }
      return close();
    }
    auto& head = parser_->get();
    req_.method = std::string(head.method_string());
    std::string_view target(head.target().data(), head.target().size());
    size_t question = target.find('?');
    req_.path = decode_url(target.substr(0, question), false);
    if (question != std::string_view::npos) parse_query(target.substr(question + 1));
    for (const auto& field : head) {
      req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    req_.remote_addr = remote_addr_;
    keep_alive_ = head.keep_alive();
    auto length = parser_->content_length();
    body_pending_ = parser_->chunked() || (length && *length > 0);

    // The parser lets equal copies of Content-Length pass; two framings of
    // one body are how requests get smuggled past a proxy, so none pass.
    if (req_.get_header_value_count("Content-Length") > 1) return refuse(400);
    if (req_.has_header("Transfer-Encoding") && !parser_->chunked()) return refuse(400);
    if (req_.get_header_value_count("Transfer-Encoding") > 1) return refuse(400);

    if (server_->pre_routing && server_->pre_routing(req_, res_) == Routing::handled) return reply_unhandled();
    route_ = find_route();
    if (!route_) {
      res_.status = 404;
      return reply_unhandled();
    }
    if (!body_pending_) return dispatch();
    size_t cap = std::min(server_->body_cap(req_), limits_.body_bytes);
    if (cap == 0 || (length && *length > cap)) {
      res_.status = 413;
      return reply_unhandled();
    }
    parser_->body_limit(cap);
    const size_t held = length ? static_cast<size_t>(*length) : cap;
    if (held > limits_.small_body && !take_body_room(held)) return;
    begin_body();
  }

  // True when room for `bytes` of body was free; else the body is read
  // once it is, in line with the other large bodies (server.h, 9).
  bool take_body_room(size_t bytes) {
    bool now = server_->bodies.take(bytes, [self = shared_from_this(), bytes] {
      asio::post(self->stream_.get_executor(), [self, bytes] { self->body_room_given(bytes); });
    });
    if (now) body_held_ = bytes;
    return now;
  }

  void body_room_given(size_t bytes) {
    body_held_ = bytes;
    if (closed_) return give_back_body();
    begin_body();
  }

  void give_back_body() {
    if (size_t held = body_held_.exchange(0)) server_->bodies.give_back(held);
  }

  void begin_body() {
    start_body();
    if (iequals(req_.get_header_value("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code e, size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void parse_query(std::string_view query) {
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      size_t eq = pair.find('=');
      std::string key = decode_url(pair.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : decode_url(pair.substr(eq + 1), true);
      if (!key.empty()) req_.params.emplace(std::move(key), std::move(value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  const Route* find_route() {
    for (const Route& route : server_->routes) {
      if (route.method != req_.method || !req_.path.starts_with(route.prefix)) continue;
      if (route.plain) {
        if (req_.path.size() != route.prefix.size()) continue;
        req_.matches.assign(1, req_.path);
        return &route;
      }
      std::smatch m;
      if (!std::regex_match(req_.path, m, route.pattern)) continue;
      req_.matches.clear();
      for (const auto& group : m) req_.matches.push_back(group.str());
      return &route;
    }
    return nullptr;
  }

  void start_body() {
    body_received_ = 0;
    body_started_ = Clock::now();
  }

  // The instant the body falls behind the minimum rate: a head time-out's
  // grace, then what its bytes so far earn at the rate.
  Clock::time_point body_rate_deadline() const {
    auto earned = std::chrono::duration<double>(static_cast<double>(body_received_) /
                                                static_cast<double>(std::max<size_t>(limits_.body_min_rate, 1)));
    return body_started_ + limits_.head_timeout + std::chrono::duration_cast<Clock::duration>(earned);
  }

  void read_body() {
    beast::error_code ec;
    if (parse_buffered([this] { return parser_->is_done(); }, ec) || ec) return on_body(ec);
    // Chosen to make room: its close is on its way.
    if (chosen_to_make_room()) return close();
    auto now = Clock::now();
    auto by_rate = body_rate_deadline();
    if (now > by_rate) return close();
    stream_.expires_at(std::min(now + limits_.body_idle_timeout, by_rate));
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->body_received_ += n;
      self->received_ += n;
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      res_.status = 413;
      return reply_unhandled();
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
        return refuse(400);
      }
      return close();
    }
    if (!parser_->is_done()) return read_body();
    body_pending_ = false;
    req_.body = std::move(parser_->get().body());
    if (req_.is_multipart_form_data()) {
      auto parts = parse_multipart(req_.get_header_value("Content-Type"), req_.body);
      if (!parts) {
        res_.status = 400;
        res_.set_content(parts.error(), "text/plain; charset=utf-8");
        return reply_unhandled();
      }
      req_.files = std::move(parts).value();
    }
    dispatch();
  }

  void dispatch() {
    if (!arrived()) return close();
    auto work = std::make_shared<Work::element_type>(asio::make_work_guard(server_->io));
    bool now = server_->threads.enter(this, [self = shared_from_this(), work]() mutable {
      self->run_handler();
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self)] { self->reply(); });
      work.reset();
    });
    if (!now) return;
    run_handler();
    reply();
    server_->threads.leave();
  }

  void run_handler() {
    try {
      route_->handler(req_, res_);
    } catch (...) {
      res_ = Response{};
      if (server_->exception_handler) {
        server_->exception_handler(req_, res_, std::current_exception());
      }
      if (res_.status == -1) res_.status = 500;
    }
    if (res_.status == -1) res_.status = 200;
  }

  // Answers `status` to a request that cannot be read further.
  void refuse(int status) {
    body_pending_ = true;
    res_ = Response{};
    res_.status = status;
    reply_unhandled();
  }

  // A reply that no handler made (a refusal, or a request no route takes):
  // a connection chosen to make room meanwhile is closed, not answered.
  void reply_unhandled() {
    if (!arrived()) return close();
    reply();
  }

  void reply() {
    if (res_.status == -1) res_.status = 200;
    // A body left unread leaves the connection's framing unknown.
    if (body_pending_ || server_->stopped) keep_alive_ = false;
    bool streamed = res_.provider || res_.chunked_provider;
    if (res_.status >= 400 && res_.body.empty() && !streamed && server_->error_handler) {
      server_->error_handler(req_, res_);
    }
    if (streamed) return start_stream();
    if (server_->logger) server_->logger(req_, res_);
    send_reply(std::make_shared<std::string>(reply_head(res_, keep_alive_, res_.body.size())));
  }

  // Writes what the socket takes at once on this thread, the rest through
  // the reactor: an asynchronous write that completes at once still posts
  // its completion, which wakes another thread on every request.
  void send_reply(std::shared_ptr<std::string> head) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(res_.body)};
    beast::error_code ec;
    size_t written = closed_ ? 0 : stream_.socket().write_some(buffers, ec);
    if (!closed_ && !ec && written == head->size() + res_.body.size()) return after_reply_written();
    if (closed_ || (ec && ec != asio::error::would_block && ec != asio::error::try_again)) return close();
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(written);
    stream_.expires_after(limits_.write_timeout);
    asio::async_write(stream_, rest, [self = shared_from_this(), head](beast::error_code e, size_t) {
      self->after_reply(!e);
    });
  }

  // After a reply written on this thread: a request that came in the same
  // read as this one is taken up through the queue, so that a client that
  // sends many at once cannot deepen this thread's stack without bound.
  void after_reply_written() {
    if (keep_alive_ && !server_->stopped && buffer_.size() > 0) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->after_reply(true); });
      return;
    }
    after_reply(true);
  }

  void after_reply(bool ok) {
    if (!ok || closed_) return close();
    if (keep_alive_ && !server_->stopped) return read_head();
    linger();
  }

  // Ends our side, then reads what the client still sends for a moment.
  void linger() {
    give_back_body();
    req_.body = std::string();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || !body_pending_) return close();
    // Answered: the first to give way when the server is full.
    arriving_since_ = kAnswered;
    drain_.resize(64 * 1024);
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    arriving_since_ = kClosing;
    if (closed_.exchange(true)) return;
    give_back_body();
    head_timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // ---- replies from a content provider, on a thread of their own ----------

  void start_stream() {
    {
      std::lock_guard lock(server_->streams_mutex);
      if (server_->streams >= limits_.max_streams) {
        if (res_.releaser) res_.releaser(false);
        res_ = Response{};
        res_.status = 503;
        res_.set_content("too many open streams", "text/plain; charset=utf-8");
        keep_alive_ = false;
        return reply();
      }
      ++server_->streams;
    }
    auto work = std::make_shared<Work::element_type>(asio::make_work_guard(server_->io));
    std::thread([self = shared_from_this(), work]() mutable {
      auto server = self->server_;
      self->run_stream();
      self.reset();
      work.reset();
      std::lock_guard lock(server->streams_mutex);
      --server->streams;
      server->streams_ended.notify_all();
    }).detach();
  }

  // From the stream's thread: false once the client is gone.
  bool write_from_stream(std::string data) {
    auto written = std::make_shared<std::promise<bool>>();
    auto result = written->get_future();
    auto bytes = std::make_shared<std::string>(std::move(data));
    asio::post(stream_.get_executor(), [self = shared_from_this(), bytes, written] {
      if (self->closed_) return written->set_value(false);
      self->stream_.expires_after(self->limits_.write_timeout);
      asio::async_write(self->stream_, asio::buffer(*bytes), [self, bytes, written](beast::error_code ec, size_t) {
        if (ec) self->close();
        written->set_value(!ec);
      });
    });
    return result.get();
  }

  void run_stream() {
    const bool chunked = static_cast<bool>(res_.chunked_provider);
    const size_t length = res_.content_length;
    bool ok = write_from_stream(reply_head(res_, keep_alive_, chunked ? std::nullopt : std::optional(length)));
    size_t offset = 0;
    bool done = false;
    DataSink sink;
    sink.write = [&](const char* data, size_t size) {
      if (closed_) return false;
      if (size == 0) return true;
      if (!chunked && offset + size > length) return false;
      std::string out = chunked ? fmt::format("{:x}\r\n", size) : std::string();
      out.append(data, size);
      if (chunked) out += "\r\n";
      if (!write_from_stream(std::move(out))) return false;
      offset += size;
      return true;
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [&] { return !closed_; };
    try {
      if (chunked) {
        while (ok && !done) ok = res_.chunked_provider(offset, sink);
        if (ok) ok = write_from_stream("0\r\n\r\n");
      } else {
        while (ok && offset < length) {
          size_t before = offset;
          ok = res_.provider(offset, length - offset, sink) && offset > before;
        }
      }
    } catch (const std::exception& e) {
      log::error(kLogTarget, "content provider of {} {} failed: {}", req_.method, req_.path, e.what());
      ok = false;
    }
    if (res_.releaser) res_.releaser(ok);
    if (server_->logger) server_->logger(req_, res_);
    asio::post(stream_.get_executor(), [self = shared_from_this(), ok] {
      if (ok && self->keep_alive_ && !self->server_->stopped && !self->closed_) return self->read_head();
      self->close();
    });
  }

  std::shared_ptr<Server::Impl> server_;
  const Limits limits_;
  // Read by make_room.
  std::atomic<std::int64_t> arriving_since_{kBusy};
  std::atomic<std::uint64_t> received_{0};
  // On the connection's strand: when the awaited body began to arrive and
  // its bytes so far.
  Clock::time_point body_started_;
  std::uint64_t body_received_ = 0;
  beast::tcp_stream stream_;
  std::string remote_addr_;
  // On the connection's strand: the instant the awaited head must have
  // come by (max once it has), and the timer that enforces it.
  Clock::time_point head_deadline_ = Clock::time_point::max();
  asio::steady_timer head_timer_;
  bool head_timer_waiting_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  Response res_;
  const Route* route_ = nullptr;
  bool keep_alive_ = false;
  bool body_pending_ = false;
  // The room of the large bodies this request's body holds (server.h, 9).
  std::atomic<size_t> body_held_{0};
  std::atomic<bool> closed_{false};
  std::vector<char> drain_;
  size_t drained_ = 0;
};

}  // namespace

void Server::Impl::accept_next() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: wait a moment rather than spin on the error.
      log::warn(kLogTarget, "accept failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept_next(); });
      return;
    }
    close_on_exec(socket.native_handle());
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    if (make_room()) {
      std::make_shared<Connection>(shared_from_this(), std::move(socket))->start();
    } else {
      socket.close(opt_ec);
    }
    accept_next();
  });
}

bool Server::Impl::make_room() {
  std::shared_ptr<Connection> chosen;
  {
    std::lock_guard lock(connections_mutex);
    if (connections.size() < limits.max_connections) return true;
    while (true) {
      // Pointers stay valid under the lock: a connection leaves the map
      // first thing in its destructor, which takes this lock.
      size_t open = 0;
      Connection* slowest = nullptr;
      std::int64_t slowest_since = 0;
      double slowest_rate = std::numeric_limits<double>::infinity();
      const std::int64_t now = Clock::now().time_since_epoch().count();
      for (const auto& [c, _] : connections) {
        std::int64_t since = c->arriving_since();
        if (since == kClosing) continue;
        ++open;
        if (since == kBusy) continue;
        // What it has sent for the time it has had, as if it had sent a byte
        // as it began: a newcomer that has yet to be read is never the
        // slowest, a connection silent for long always is. One lingering
        // after its reply goes first.
        double rate = -1;
        if (since != kAnswered) {
          auto age = static_cast<double>(std::max<std::int64_t>(now - since, 1));
          rate = static_cast<double>(c->received() + 1) / age;
        }
        if (rate < slowest_rate) {
          slowest = c;
          slowest_since = since;
          slowest_rate = rate;
        }
      }
      if (open < limits.max_connections) return true;
      if (!slowest) return false;
      if (slowest->claim_for_closing(slowest_since)) {
        chosen = connections[slowest].lock();
        break;
      }
    }
  }
  // Released outside the lock: the last owner's destructor takes it.
  if (chosen) chosen->close_from_outside();
  return true;
}

void Server::Impl::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connections_mutex);
    for (auto& [_, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->close_from_outside();
  bodies.drop_waiting();
}

Limits Limits::from_environment() {
  Limits l;
  l.head_timeout = env_millis("KESTRELWIN_HTTP_HEAD_TIMEOUT_MS", l.head_timeout);
  l.body_idle_timeout = env_millis("KESTRELWIN_HTTP_BODY_TIMEOUT_MS", l.body_idle_timeout);
  if (long long bytes = env_positive("KESTRELWIN_HTTP_MAX_BODY_BYTES", 0); bytes > 0) {
    l.body_bytes = static_cast<size_t>(bytes);
  }
  if (long long bytes = env_positive("KESTRELWIN_HTTP_BODIES_IN_MEMORY_BYTES", 0); bytes > 0) {
    l.bodies_in_memory = static_cast<size_t>(bytes);
  }
  return l;
}

Server::Server(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

Server::~Server() { stop(); }

void Server::Get(std::string pattern, Handler h) { impl_->routes.push_back(make_route("GET", pattern, std::move(h))); }
void Server::Post(std::string pattern, Handler h) {
  impl_->routes.push_back(make_route("POST", pattern, std::move(h)));
}
void Server::Put(std::string pattern, Handler h) { impl_->routes.push_back(make_route("PUT", pattern, std::move(h))); }
void Server::Patch(std::string pattern, Handler h) {
  impl_->routes.push_back(make_route("PATCH", pattern, std::move(h)));
}
void Server::Delete(std::string pattern, Handler h) {
  impl_->routes.push_back(make_route("DELETE", pattern, std::move(h)));
}

void Server::set_pre_routing_handler(PreRoutingHandler h) { impl_->pre_routing = std::move(h); }
void Server::set_body_cap(BodyCap cap) { impl_->body_cap = std::move(cap); }
void Server::set_error_handler(Handler h) { impl_->error_handler = std::move(h); }
void Server::set_exception_handler(ExceptionHandler h) { impl_->exception_handler = std::move(h); }
void Server::set_logger(Logger l) { impl_->logger = std::move(l); }

Result<int, std::string> Server::bind(const std::string& host, int port) {
  Impl& s = *impl_;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return err(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(s.acceptor.native_handle());
  // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT;
  // without SO_REUSEPORT a port that another process listens on is refused.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(1024, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return err(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
  }
  s.port = s.acceptor.local_endpoint().port();
  return s.port;
}

Result<int, std::string> Server::adopt(int fd) {
  Impl& s = *impl_;
  beast::error_code ec;
  s.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) return err(fmt::format("cannot serve descriptor {}: {}", fd, ec.message()));
  close_on_exec(fd);
  auto endpoint = s.acceptor.local_endpoint(ec);
  int listening = 0;
  socklen_t size = sizeof listening;
  if (!ec && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) listening = 0;
  if (ec || !listening || !endpoint.address().is_loopback()) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return err(fmt::format("descriptor {} is no listening socket on a loopback address", fd));
  }
  s.port = endpoint.port();
  return s.port;
}

void Server::run() {
  Impl& s = *impl_;
  s.running = true;
  if (s.acceptor.is_open()) asio::post(s.acceptor.get_executor(), [&s] { s.accept_next(); });
  s.threads.run();
  {
    std::unique_lock lock(s.streams_mutex);
    s.streams_ended.wait(lock, [&] { return s.streams == 0; });
  }
  s.running = false;
}

void Server::stop() {
  // Held until the post below has returned: once the posted close runs,
  // run() may return on another thread and its caller destroy this server,
  // while this thread is still inside the post (a stop from a signal thread).
  std::shared_ptr<Impl> s = impl_;
  if (s->stopped.exchange(true)) return;
  asio::post(s->acceptor.get_executor(), [s = s.get()] {
    beast::error_code ec;
    s->acceptor.close(ec);
    s->close_all();
    s->guard.reset();
  });
}

bool Server::is_running() const { return impl_->running; }

int Server::port() const { return impl_->port; }

}  // namespace kw::http
