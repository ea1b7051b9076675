/*
 * Builds a loopback HTTP server and puts one gate in front of all its routes. A request meets the
 * gate on its head alone: Host first, then a browser's preflight, then the run's secret, then its
 * Origin. What passes goes on to a route, which reads its body through json_body and answers
 * through the reply helpers. The handlers share one Context by reference, held in Impl on the
 * heap. create() installs handlers and routes before it opens the socket, and run() comes after
 * that.
 */
#include "server.h"

#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "http/loopback.h"
#include "http/run_secret.h"
#include "routes.h"

namespace kw::backend {

namespace {

constexpr std::string_view kLogTarget = "torva_backend";

}  // namespace

// The text goes through the JSON writer, so quotes and line breaks in a message are escaped and
// cannot break the reply.
void reply_error(http::Response& res, int status, const std::string& message) {
  json::Object o;
  o.set("error", message);
  res.status = status;
  res.set_content(json::to_text(json::Value(std::move(o))), "application/json; charset=utf-8");
}

void reply_error(http::Response& res, const RouteError& e) { reply_error(res, e.status, e.message); }

void reply_json(http::Response& res, const json::Value& value) { reply_json_text(res, json::to_text(value)); }

// The text is sent as it stands, with no check: the caller must hand over finished JSON.
void reply_json_text(http::Response& res, std::string text) {
  res.status = 200;
  res.set_content(std::move(text), "application/json; charset=utf-8");
}

// A plain, case-sensitive search: "profile not found" gives 404, while "Not Found" gives 400.
int native_failure_status(const std::string& text) {
  return text.find("not found") != std::string::npos ? 404 : 400;
}

namespace {

// The server's cap, json_body and the 413 text all ask here, so the limit applied and the limit
// named in a refusal agree.
size_t body_limit(const Config& config, const std::string& path) {
  return is_media_route(path) ? config.media_body_limit : config.body_limit;
}

constexpr const char* kNoSecret =
    "torva-backend answers only the program that started it and its pages: this request lacks the run's secret";

// A browser's question before a request of its page: it names the method
// and headers it would send.
bool is_preflight(const http::Request& req) {
  // An OPTIONS request that lacks either header is no preflight and has to carry the secret like
  // any other request.
  return req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method");
}

// Both callers run page_origins.admit first; this adds only the headers that do not depend on
// which origin asked.
void answer_preflight(const http::Request& req, http::Response& res) {
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // A browser sends a custom header across origins only if this list names it, so without the
  // secret's header here a page could never send its secret.
  res.set_header("Access-Control-Allow-Headers",
                 fmt::format("Content-Type, Accept, Authorization, {}", http::kBackendSecretHeader));
  res.set_header("Access-Control-Max-Age", "600");
  if (req.has_header("Access-Control-Request-Private-Network")) {
    res.set_header("Access-Control-Allow-Private-Network", "true");
  }
  res.status = 204;
}

}  // namespace

std::optional<json::Value> json_body(const Context& c, const http::Request& req, http::Response& res) {
  // Measured before parsing, so an oversized body costs no parse. A body of exactly the limit
  // passes: with the default 4 MiB, 4194304 bytes are taken and 4194305 are refused.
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
  // Scalars such as 5 or null are valid JSON but are refused. Arrays pass as well as objects, so a
  // route must still check which one it got.
  if (!parsed->is_object() && !parsed->is_array()) {
    reply_error(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Members are destroyed from the last to the first: the server and its handlers go before the
// Native and the Context they point to. Keep this order.
struct Server::Impl {
  Context context;
  std::unique_ptr<Native> native;
  http::Server server;
  int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and unique_ptr needs the whole type to
// delete it.
Server::~Server() = default;

Result<std::unique_ptr<Server>, std::string> Server::create(const Config& config) {
  if (config.secret.empty()) return err(std::string("no secret: every request must carry one"));
  auto impl = std::make_unique<Impl>();
  auto native = Native::open(config.data_root);
  if (!native) return err(std::move(native).error());
  impl->native = std::move(native).value();
  // The handlers below capture a reference to this copy, not to the caller's config. Moving the
  // unique_ptr into Server later leaves the address unchanged.
  impl->context.config = config;
  impl->context.native = impl->native.get();
  Context& c = impl->context;
  http::Server& s = impl->server;

  s.set_body_cap([&c](const http::Request& req) -> size_t {
    // A zero from the default cap is kept; any other answer is replaced by the route's own limit.
    return http::default_body_cap(req) == 0 ? 0 : body_limit(c.config, req.path);
  });
  // Refused on the head alone, before a body is read or a route runs.
  s.set_pre_routing_handler([&c](const http::Request& req, http::Response& res) {
    if (!http::is_loopback_host(req.get_header_value("Host"))) {
      reply_error(res, 403, "torva-backend only answers requests addressed to 127.0.0.1 or localhost");
      return http::Routing::handled;
    }
    // A browser asks before it sends the secret and cannot put it on the
    // question; the answer only names what our pages may send.
    if (is_preflight(req)) {
      if (!c.config.page_origins.admit(req, res)) {
        reply_error(res, 403, "origin not allowed: " + req.get_header_value("Origin"));
        return http::Routing::handled;
      }
      answer_preflight(req, res);
      return http::Routing::handled;
    }
    // An Origin proves nothing against a local process, which can write any.
    if (!http::same_secret(req.get_header_value(std::string(http::kBackendSecretHeader)), c.config.secret)) {
      // Our own page may read why (a secret of an earlier run); no other can.
      (void)c.config.page_origins.admit(req, res);
      reply_error(res, 401, kNoSecret);
      return http::Routing::handled;
    }
    // The right secret is not enough by itself: a request whose origin is not admitted still gets
    // 403.
    if (!c.config.page_origins.admit(req, res)) {
      reply_error(res, 403, "origin not allowed: " + req.get_header_value("Origin"));
      return http::Routing::handled;
    }
    // Preflights were answered above, so this is an OPTIONS with the secret. Answering it here
    // means no route ever sees that method.
    if (req.method == "OPTIONS") {
      answer_preflight(req, res);
      return http::Routing::handled;
    }
    return http::Routing::unhandled;
  });
  add_ai_routes(s, c);
  add_resource_routes(s, c);

  // Method, path and status only: bodies carry API keys.
  s.set_logger([](const http::Request& req, const http::Response& res) {
    log::info(kLogTarget, "{} {} -> {}", req.method, req.path, res.status);
  });
  // Rethrowing is the only way to reach the exception's text. Something thrown that is not a
  // std::exception keeps the plain "internal error".
  s.set_exception_handler([](const http::Request&, http::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = std::string("internal error: ") + e.what();
    } catch (...) {
    }
    reply_error(res, 500, what);
  });
  s.set_error_handler([&c](const http::Request& req, http::Response& res) {
    if (res.status == 404) return reply_error(res, 404, "no such route: " + req.method + " " + req.path);
    if (res.status == 413) {
      return reply_error(res, 413, fmt::format("request body too large: this route takes at most {} bytes",
                                               body_limit(c.config, req.path)));
    }
    reply_error(res, res.status, "malformed request");
  });

  // Opened last, so the first connection already meets the gate and every route. With listen_fd
  // set, config.port is not used; with port 0, the port kept below is the one actually bound.
  auto bound = config.listen_fd ? s.adopt(*config.listen_fd) : s.bind("127.0.0.1", config.port);
  if (!bound) return err(std::move(bound).error());
  impl->port = *bound;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

bool Server::run() {
  impl_->server.run();
  return true;
}

void Server::stop() { impl_->server.stop(); }

bool Server::listening() const { return impl_->server.is_running(); }

}  // namespace kw::backend
