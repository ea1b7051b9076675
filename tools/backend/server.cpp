#include "server.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "common/log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "listen_queue.h"
#include "routes.h"

namespace kw::backend {

namespace {

constexpr std::string_view kLogTarget = "torva_backend";

// The page's own origins: the window's custom scheme, and a page served by
// the program itself on a loopback address (any port: the serve host picks
// its own).
bool is_own_origin(const std::string& origin) {
  static const std::regex loopback(R"(http://(127\.0\.0\.1|localhost)(:[0-9]{1,5})?)");
  return origin == "kestrel://localhost" || std::regex_match(origin, loopback);
}

// A name that resolves to this machine by way of someone else's DNS must
// not reach the routes: the Host has to be a loopback name.
bool is_loopback_host(const std::string& host) {
  static const std::regex loopback(R"((127\.0\.0\.1|localhost)(:[0-9]{1,5})?)");
  return std::regex_match(host, loopback);
}

}  // namespace

void reply_error(httplib::Response& res, int status, const std::string& message) {
  json::Object o;
  o.set("error", message);
  res.status = status;
  res.set_content(json::to_text(json::Value(std::move(o))), "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, const RouteError& e) { reply_error(res, e.status, e.message); }

void reply_json(httplib::Response& res, const json::Value& value) { reply_json_text(res, json::to_text(value)); }

void reply_json_text(httplib::Response& res, std::string text) {
  res.status = 200;
  res.set_content(std::move(text), "application/json; charset=utf-8");
}

int native_failure_status(const std::string& text) {
  return text.find("not found") != std::string::npos ? 404 : 400;
}

namespace {

size_t body_limit(const Config& config, const std::string& path) {
  return is_media_route(path) ? config.media_body_limit : config.body_limit;
}

}  // namespace

std::optional<json::Value> json_body(const Context& c, const httplib::Request& req, httplib::Response& res) {
  if (size_t limit = body_limit(c.config, req.path); req.body.size() > limit) {
    reply_error(res, 413, fmt::format("request body too large: {} bytes, this route takes at most {}", req.body.size(),
                                      limit));
    return std::nullopt;
  }
  auto parsed = json::parse(req.body);
  if (!parsed) {
    reply_error(res, 400, "request body is not JSON: " + parsed.error().text());
    return std::nullopt;
  }
  if (!parsed->is_object() && !parsed->is_array()) {
    reply_error(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return std::move(parsed).value();
}

struct Server::Impl {
  Context context;
  std::unique_ptr<Native> native;
  httplib::Server http;
  int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::create(const Config& config) {
  auto impl = std::make_unique<Impl>();
  auto native = Native::open(config.data_root);
  if (!native) return err(std::move(native).error());
  impl->native = std::move(native).value();
  impl->context.config = config;
  impl->context.native = impl->native.get();
  Context& c = impl->context;
  httplib::Server& http = impl->http;

  // Streams hold a thread each for their whole length.
  http.new_task_queue = [] { return new httplib::ThreadPool(128); };
  http.set_tcp_nodelay(true);
  http.set_read_timeout(60, 0);
  http.set_write_timeout(60, 0);
  http.set_payload_max_length(std::max(config.media_body_limit, config.body_limit));

  http.set_pre_routing_handler([&c](const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback_host(req.get_header_value("Host"))) {
      reply_error(res, 403, "torva-backend only answers requests addressed to 127.0.0.1 or localhost");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!is_own_origin(origin)) {
        reply_error(res, 403, "origin not allowed: " + origin);
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (req.method == "OPTIONS") {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept, Authorization");
      res.set_header("Access-Control-Max-Age", "600");
      if (req.has_header("Access-Control-Request-Private-Network")) {
        res.set_header("Access-Control-Allow-Private-Network", "true");
      }
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    size_t limit = body_limit(c.config, req.path);
    if (req.has_header("Content-Length")) {
      unsigned long long length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (length > limit) {
        reply_error(res, 413, fmt::format("request body too large: {} bytes, this route takes at most {}", length,
                                          limit));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  add_ai_routes(http, c);
  add_resource_routes(http, c);

  // Method, path and status only: bodies carry API keys.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log::info(kLogTarget, "{} {} -> {}", req.method, req.path, res.status);
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("internal error: ") + e.what();
    } catch (...) {
    }
    reply_error(res, 500, what);
  });
  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) reply_error(res, 404, "no such route: " + req.method + " " + req.path);
    if (res.status == 413 && res.body.empty()) reply_error(res, 413, "request body too large");
  });

  ListenQueue queue(http);
  int port = config.port;
  if (port == 0) {
    port = http.bind_to_any_port("127.0.0.1");
    if (port < 0) return err(std::string("could not bind 127.0.0.1 on any port"));
  } else if (!http.bind_to_port("127.0.0.1", port)) {
    return err(fmt::format("could not bind 127.0.0.1:{}", port));
  }
  queue.widen();
  impl->port = port;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

bool Server::run() { return impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

bool Server::listening() const { return impl_->http.is_running(); }

}  // namespace kw::backend
