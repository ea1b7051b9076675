// Requests to AI vendors over libcurl: whole replies and streamed ones.
//
// Every request has a connection time-out and an idle time-out (no byte
// for that long ends it); whole replies also have a total time-out and a
// size cap. Only http and https are spoken, redirects are not followed, and
// nothing of a request (its key above all) is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::backend {

struct Timeouts {
  long connect_ms = 15'000;
  long idle_ms = 120'000;
  long total_ms = 600'000;
};

struct UpstreamRequest {
  std::string method = "POST";  // GET or POST
  std::string url;
  std::string bearer;  // the Authorization token; none when empty
  std::string body;
  std::string content_type = "application/json";
  std::string accept = "application/json";
  std::vector<std::string> headers;  // further "Name: value" lines
};

struct UpstreamReply {
  long status = 0;
  std::string content_type;
  std::string body;
};

// A request that got no HTTP reply: the text names the cause in words the
// page's error classification knows (timeout, ECONNREFUSED, ...), and the
// status is what the route answers (504 for a time-out, 502 otherwise).
struct UpstreamFailure {
  int status = 502;
  std::string message;
};

void init_upstream();

Result<UpstreamReply, UpstreamFailure> fetch(const UpstreamRequest& request, const Timeouts& timeouts,
                                             size_t max_body = 128u << 20);

struct StreamHandlers {
  // Called once with the status when the reply's headers are complete.
  std::function<void(long status, std::string_view content_type)> on_status;
  // Each piece of the body as it arrives; false stops the transfer.
  std::function<bool(std::string_view bytes)> on_data;
  // Polled while waiting; true stops the transfer (the page went away).
  std::function<bool()> cancelled;
};

// Streams a reply's body; answers the final status, or the failure when
// the transfer broke (a stop asked for by a handler is no failure).
Result<long, UpstreamFailure> stream(const UpstreamRequest& request, const Timeouts& timeouts,
                                     const StreamHandlers& handlers);

// base + "/" + path with exactly one slash between them.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace kw::backend
