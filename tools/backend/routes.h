// What the route modules share: the reply forms and the running context.
#pragma once

#include "http/server.h"

#include <string>

#include "json/value.h"
#include "native.h"
#include "server.h"
#include "vendor.h"

namespace kw::backend {

struct Context {
  Config config;
  Native* native = nullptr;
};

// Failures go out as {"error": text}, the first field the page reads.
void reply_error(http::Response& res, int status, const std::string& message);
void reply_error(http::Response& res, const RouteError& e);
void reply_json(http::Response& res, const json::Value& value);
void reply_json_text(http::Response& res, std::string text);

// The status of a native command's failure: 404 for a look-up that found
// nothing, else 400; the text goes out unchanged (the page matches it).
int native_failure_status(const std::string& text);

// The request's JSON body, or the refusal answered already: 413 for a body
// over the route's cap (one sent without a length is only measured here),
// 400 for one that is not JSON.
std::optional<json::Value> json_body(const Context& c, const http::Request& req, http::Response& res);

void add_ai_routes(http::Server& server, Context& context);
void add_resource_routes(http::Server& server, Context& context);

// The routes whose bodies carry media and may be large.
bool is_media_route(const std::string& path);

}  // namespace kw::backend
