// One HTTP(S) exchange on libcurl, with the reply streamed to the caller.
//
// Invariants:
//  1. TLS peers are verified against the system's CA bundle, or the file
//     named in HttpOptions::ca_file; verification is never switched off.
//  2. Only http and https are spoken, also after a redirect (at most 10).
//  3. The caller sees the final reply head exactly once, before any byte of
//     its body; interim (1xx), followed redirects and proxy replies are not
//     shown. A failure says whether it came before that head or after it.
//  4. Time-outs are opt-in: a limit on the whole exchange, and a stall
//     limit that ends an exchange which has received no byte for that long.
//  5. A caller's cancellation is seen within about a second, also while no
//     byte arrives, and ends the exchange like a stall does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::platform {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct HttpOptions {
  std::string ca_file;                   // empty: the system's CA bundle
  std::chrono::milliseconds total{0};    // the whole exchange; 0 = no limit
  std::chrono::milliseconds stall{0};    // no byte received for this long; 0 = no limit
  SteadyNow now = std::chrono::steady_clock::now;
  std::function<bool()> cancelled{};     // asked as the exchange runs; true ends it
  std::function<void()> tick{};          // called as the exchange runs, also while no byte arrives
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpHead {
  int status = 0;
  std::optional<uint64_t> content_length;
};

struct HttpError {
  enum class Phase {
    Setup,    // the client could not be made
    Request,  // nothing of the final reply arrived: connecting, sending, waiting
    Body,     // the head arrived, the body then failed
  };
  Phase phase = Phase::Request;
  std::string message;
  bool cancelled = false;  // ended by HttpOptions::cancelled
};

// Handed the final head; false: end the exchange without reading the body.
using OnHead = std::function<bool(const HttpHead&)>;
// Handed each piece of the body as it arrives; false ends the exchange with
// the Body failure `*stop_reason` of the caller's choosing.
using OnBody = std::function<bool(std::string_view piece, std::string& stop_reason)>;

// Runs one exchange. Success: the final head (its body fully delivered,
// unless OnHead declined it).
Result<HttpHead, HttpError> http_exchange(const HttpOptions& options, const HttpRequest& request, const OnHead& on_head,
                                          const OnBody& on_body);

// "404 Not Found": the code and its standard reason phrase, or the code and
// "<unknown status code>".
std::string http_status_text(int status);

}  // namespace kw::platform
