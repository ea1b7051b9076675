#include "shell/serve_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "http/server.h"

#include "http/loopback.h"
#include "http/run_secret.h"
#include "http/stored_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "shell/headless_host.h"
#include "shell/permissions.h"

namespace kw::shell {

namespace {

constexpr const char* kCodeHeader = "X-Kestrel-Code";
constexpr std::string_view kInvokePrefix = "/__kestrel/invoke/";
constexpr std::string_view kSessionPath = "/__kestrel/session";
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// A name no binding has is answered with a refusal whatever it carries;
// this is room for a shell operation's options.
constexpr size_t kUnboundCallBodyCap = 64 * 1024;

// One open event stream: the lines waiting to be written to it.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines;  // guarded by mutex
  bool closed = false;            // guarded by mutex
};

class EventHub {
 public:
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    if (closed_) s->closed = true;
    subscribers_.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, s);
  }

  void broadcast(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard sl(s->mutex);
      s->lines.push_back(line);
      s->wake.notify_all();
    }
  }

  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& s : subscribers_) {
      std::lock_guard sl(s->mutex);
      s->closed = true;
      s->wake.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mutex_
  bool closed_ = false;                                  // guarded by mutex_
};

std::string reply_json(const Answer& a) {
  std::string out = a.ok ? "{\"ok\":" : "{\"err\":";
  if (a.ok) out += a.body;
  else json::Writer(out).string(a.body);
  out += '}';
  return out;
}

// The call's payload. A JSON body whose text is not well formed is refused
// with the reader's text instead of passing for raw bytes: invalid UTF-8 as
// a request, a lone surrogate as the argument that holds it.
Result<Payload, std::string> payload_of(std::string_view command, const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Payload(json::Value(json::Object{}));
  auto parsed = json::parse(body);
  if (parsed) return Payload(std::move(parsed).value());
  const json::ReadError& fault = parsed.error();
  if (fault.message == "invalid unicode code point") return err("invalid request: " + fault.text());
  if (fault.message.starts_with("lone leading surrogate")) {
    if (fault.key.empty()) return err("invalid request: " + fault.text());
    return err(fmt::format("invalid args `{}` for command `{}`: {}", fault.key, command, fault.text()));
  }
  return Payload(RawBytes{std::vector<uint8_t>(body.begin(), body.end())});
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), empty when
// it holds none.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

// A page of another port of this machine is "same-site" to a browser, which
// then sends the cookie along with what that page embeds (an image, a
// script) without an Origin; such requests say where they come from here.
bool from_another_page(const http::Request& req) {
  std::string site = req.get_header_value("Sec-Fetch-Site");
  return site == "same-site" || site == "cross-site";
}

}  // namespace

std::string new_serve_token() { return http::new_run_secret(); }

class ServeHost::Impl {
 public:
  Impl(const AppContext& context, const Dispatcher& dispatcher)
      : context_(context),
        dispatcher_(dispatcher),
        token_(new_serve_token()),
        code_(new_serve_token()),
        app_(HostHooks{.emit = [this](std::string_view event,
                                      std::string payload) { hub_.broadcast(event_line(event, payload)); },
                       .exit = [this](int code) { request_exit(code); },
                       .data_root = nullptr}) {}

  Result<void, std::string> bind(int port) {
    install_routes();
    auto bound = server_.bind("127.0.0.1", port);
    if (!bound) return err(std::move(bound).error());
    port_ = *bound;
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    // Cookies are kept per host, not per port: each serve host names its own.
    cookie_name_ = fmt::format("kw-serve-{}", port_);
    return {};
  }

  int run(const std::function<void()>& on_exit) {
    std::thread listener([&] { server_.run(); });
    {
      std::unique_lock lock(exit_mutex_);
      exit_requested_.wait(lock, [&] { return exit_code_.has_value(); });
    }
    hub_.close_all();
    server_.stop();
    listener.join();
    if (on_exit) on_exit();
    app_.begin_ending();
    app_.drain_tasks();
    std::lock_guard lock(exit_mutex_);
    return *exit_code_;
  }

  void request_exit(int code) {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
    exit_requested_.notify_all();
  }

  AppHandle& app() { return app_; }
  int port() const { return port_; }
  std::string address() const { return fmt::format("{}/#code={}", origin_, code_); }
  const std::string& origin() const { return origin_; }

 private:
  // The most a call of the command named in `path` may carry.
  size_t invoke_body_cap(std::string_view path) const {
    const Binding* binding = dispatcher_.find(path.substr(kInvokePrefix.size()));
    return binding ? binding->body_cap : kUnboundCallBodyCap;
  }

  // Whether a /__kestrel/ request comes from our page, as far as the browser
  // tells: any other page's is refused whatever it carries.
  bool from_own_page(const http::Request& req) const {
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) return false;
    return !from_another_page(req);
  }

  // The credential of a /__kestrel/ request (its cookie); false answers 403.
  bool authorized(const http::Request& req) const {
    return from_own_page(req) && http::same_secret(cookie_value(req.get_header_value("Cookie"), cookie_name_), token_);
  }

  // Gives the credential for the one-time code of the printed address, once:
  // that address is in the browser's command line, which every account reads.
  void exchange_code(const http::Request& req, http::Response& res) {
    bool matches = http::same_secret(req.get_header_value(kCodeHeader), code_);
    if (!matches || code_used_.exchange(true)) return refuse(res);
    res.status = 204;
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, token_));
    res.set_header("Cache-Control", "no-store");
  }

  static void refuse(http::Response& res) {
    res.status = 403;
    res.set_content("forbidden", "text/plain");
  }

  void install_routes() {
    // Refused on the head alone, before a body is read.
    server_.set_pre_routing_handler([this](const http::Request& req, http::Response& res) {
      if (!http::is_loopback_host(req.get_header_value("Host"))) {
        refuse(res);
        return http::Routing::handled;
      }
      if (!req.path.starts_with("/__kestrel/")) return http::Routing::unhandled;
      if (req.path == kSessionPath ? from_own_page(req) : authorized(req)) return http::Routing::unhandled;
      refuse(res);
      return http::Routing::handled;
    });
    server_.set_body_cap([this](const http::Request& req) -> size_t {
      return req.method == "POST" && req.path.starts_with(kInvokePrefix) ? invoke_body_cap(req.path) : 0;
    });
    // A call refused for its size is answered like every failed call, with
    // the reason as its "err".
    server_.set_error_handler([this](const http::Request& req, http::Response& res) {
      if (res.status != 413) return;
      std::string why = "request body too large: this address takes none";
      if (req.path.starts_with(kInvokePrefix)) {
        why = fmt::format("request body too large: `{}` takes at most {} bytes",
                          std::string_view(req.path).substr(kInvokePrefix.size()), invoke_body_cap(req.path));
      }
      res.set_content(reply_json(Answer{false, std::move(why)}), "application/json; charset=utf-8");
    });
    server_.Post(std::string(kSessionPath), [this](const http::Request& req, http::Response& res) {
      exchange_code(req, res);
    });
    server_.Post(R"(/__kestrel/invoke/(.+))", [this](const http::Request& req, http::Response& res) {
      res.set_content(reply_json(invoke(req.matches[1], req.body)), "application/json; charset=utf-8");
    });
    server_.Get("/__kestrel/events", [this](const http::Request&, http::Response& res) { stream_events(res); });
    server_.Get("/__kestrel/asset", [this](const http::Request& req, http::Response& res) {
      serve_local_file(req.get_param_value("path"), res);
    });
    server_.Get(R"(/(?!__kestrel/).*)", [this](const http::Request& req, http::Response& res) {
      serve_embedded(req.path == "/" ? "/" + context_.main_window().page : req.path, res);
    });
  }

  Answer invoke(const std::string& name, const std::string& body) {
    auto payload = payload_of(name, body);
    if (!payload) return Answer{false, std::move(payload).error()};
    AwaitedAnswer answered;
    Call call{name, std::move(payload).value(), answered.responder()};
    if (is_shell_operation(name)) {
      auto allowed = check_permission(name);
      call.responder.fail(allowed ? command_not_found_text(name) : allowed.error());
    } else if (!dispatcher_.invoke(app_, call)) {
      call.responder.fail(command_not_found_text(name));
    }
    return answered.get();
  }

  void stream_events(http::Response& res) {
    auto subscriber = hub_.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscriber, first = true](size_t, http::DataSink& sink) mutable {
          if (first) {
            first = false;
            static constexpr std::string_view kOpen = ": open\n\n";
            return sink.write(kOpen.data(), kOpen.size());
          }
          std::deque<std::string> lines;
          {
            std::unique_lock lock(subscriber->mutex);
            subscriber->wake.wait_for(lock, kKeepAliveComment,
                                      [&] { return subscriber->closed || !subscriber->lines.empty(); });
            if (subscriber->closed) return false;
            lines.swap(subscriber->lines);
          }
          std::string chunk = lines.empty() ? ": keep-alive\n\n" : "";
          for (const auto& line : lines) chunk += "data: " + line + "\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, subscriber](bool) { hub_.unsubscribe(subscriber); });
  }

  void serve_local_file(const std::string& requested, http::Response& res) {
    auto root = app_.data_root();
    if (!root) return refuse(res);
    auto file = asset_file_in_scope(*root, requested);
    if (!file) {
      res.status = file.error() == "not found" ? 404 : 403;
      res.set_content(file.error(), "text/plain");
      return;
    }
    if (!http::send_stored_file(res, *file, content_type_for(file->string()))) res.status = 404;
  }

  void serve_embedded(const std::string& key, http::Response& res) {
    const EmbeddedAsset* asset = context_.assets ? context_.assets->find(key) : nullptr;
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    auto bytes = decode_asset(*asset);
    if (!bytes) {
      res.status = 500;
      res.set_content(bytes.error(), "text/plain");
      return;
    }
    res.set_content(std::move(bytes).value(), content_type_for(key));
  }

  const AppContext& context_;
  const Dispatcher& dispatcher_;
  std::string token_;
  std::string code_;
  std::atomic<bool> code_used_{false};
  std::string origin_;
  std::string cookie_name_;
  int port_ = -1;
  EventHub hub_;
  std::mutex exit_mutex_;
  std::condition_variable exit_requested_;
  std::optional<int> exit_code_;  // guarded by exit_mutex_
  http::Server server_;
  // Last, so that its tasks are done before the hub and server go away.
  AppHandle app_;
};

Result<std::unique_ptr<ServeHost>, std::string> ServeHost::create(const AppContext& context,
                                                                  const Dispatcher& dispatcher, int port) {
  auto impl = std::make_unique<Impl>(context, dispatcher);
  if (auto bound = impl->bind(port); !bound) return err(std::move(bound).error());
  return std::unique_ptr<ServeHost>(new ServeHost(std::move(impl)));
}

ServeHost::ServeHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServeHost::~ServeHost() = default;
AppHandle& ServeHost::app() { return impl_->app(); }
int ServeHost::port() const { return impl_->port(); }
std::string ServeHost::address() const { return impl_->address(); }
const std::string& ServeHost::origin() const { return impl_->origin(); }
int ServeHost::run(const std::function<void()>& on_exit) { return impl_->run(on_exit); }

}  // namespace kw::shell
