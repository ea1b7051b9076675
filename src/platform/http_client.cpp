/*
 * Runs one HTTP exchange through libcurl, blocking the caller, and hands out the reply as it
 * arrives: the final head first, then the body in pieces. libcurl calls back into an Exchange,
 * which reads the header lines, picks the final head out of a chain of replies and notes why a
 * transfer was stopped. A callback can only tell libcurl to abort, so http_exchange reads those
 * notes after curl_easy_perform and makes the result or the HttpError from them.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kw::platform {

namespace {

// One redirect more makes curl_easy_perform fail, which is reported as a Request error because no
// final head was delivered.
constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init is not thread-safe in every libcurl build, so concurrent first exchanges wait
// here for a single call.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only s is folded to lower case, so the prefix must be given in lower case.
bool starts_with_no_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
// overflow. A longer value, a sign or an inner space gives no length rather than a wrong one.
std::optional<uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// 30000 ms reads "30 seconds", while 1500 ms stays "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} milliseconds", d.count());
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  // Options and callbacks are held by reference and must outlive the exchange. The stall clock
  // starts here, so time spent connecting counts too.
  Exchange(CURL* c, const HttpOptions& o, const OnHead& h, const OnBody& b)
      : curl(c), options(o), on_head(h), on_body(b), last_byte(o.now()) {}

  CURL* curl;
  const HttpOptions& options;
  const OnHead& on_head;
  const OnBody& on_body;

  HttpHead head;                // of the response whose header lines are arriving
  bool has_location = false;
  bool head_delivered = false;  // the final head went to on_head
  bool body_declined = false;   // on_head said not to read the body
  bool stalled = false;
  bool cancelled = false;
  std::string stop_reason;      // set when on_body stopped the exchange
  bool stopped = false;
  std::chrono::steady_clock::time_point last_byte;

  void saw_bytes() { last_byte = options.now(); }

  // The head is final unless it is an interim reply, a redirect that
  // libcurl will follow, or a proxy's reply to CONNECT (no response code yet).
  bool head_is_final() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0 || (head.status >= 100 && head.status < 200)) return false;
    int s = head.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // A 302 without a Location gives libcurl nowhere to go, so it is final and reaches the caller.
    return !(redirect && has_location);
  }

  bool deliver_head() {
    // Set before the call, so that a head is offered once even when on_head declines it.
    head_delivered = true;
    if (!on_head(head)) {
      body_declined = true;
      return false;
    }
    return true;
  }

  size_t header_line(std::string_view line) {
    saw_bytes();
    if (starts_with_no_case(line, "http/")) {
      // Each reply starts with a status line; the reset keeps a redirect's length and Location out
      // of the next head.
      head = HttpHead{};
      has_location = false;
      auto space = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed to take
      // "200"; a shorter line leaves the status 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        auto code = parse_length(line.substr(space + 1, 3));
        head.status = code ? static_cast<int>(*code) : 0;
      }
      return line.size();
    }
    if (starts_with_no_case(line, "content-length:")) {
      head.content_length = parse_length(trim_header_value(line.substr(15)));
    } else if (starts_with_no_case(line, "location:")) {
      has_location = !trim_header_value(line.substr(9)).empty();
    } else if (trim_header_value(line).empty() && !head_delivered && head_is_final()) {
      // Returning 0 for a line that has bytes makes libcurl abort; body_declined lets
      // http_exchange treat that as success.
      if (!deliver_head()) return 0;
    }
    return line.size();
  }

  size_t body_piece(std::string_view piece) {
    saw_bytes();
    // Covers a body that starts although no blank line was taken as the end of a final head;
    // on_head still comes before on_body.
    if (!head_delivered && !deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (!on_body(piece, stop_reason)) {
      stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
  }

  // libcurl calls this even while no data moves, which is how a silent server is noticed; a
  // nonzero return aborts the transfer. Cancelling is tested first and so wins over a stall. With
  // a stall of 30 s and the last byte at second 100, the first tick from second 130 on stops the
  // exchange; a stall of 0 turns the test off.
  int tick() {
    if (options.tick) options.tick();
    if (options.cancelled && options.cancelled()) {
      cancelled = true;
      return 1;
    }
    if (options.stall.count() > 0 && options.now() - last_byte >= options.stall) {
      stalled = true;
      return 1;
    }
    return 0;
  }
};

// The data has no terminating NUL; its length is size times count.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  return static_cast<Exchange*>(user)->header_line(std::string_view(data, size * count));
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  return static_cast<Exchange*>(user)->body_piece(std::string_view(data, size * count));
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->tick();
}

std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

// Returns the final head on success and also when on_head declines the body; otherwise the error's
// phase tells whether the head had already been delivered.
Result<HttpHead, HttpError> http_exchange(const HttpOptions& options, const HttpRequest& request, const OnHead& on_head,
                                          const OnBody& on_body) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return err(HttpError{HttpError::Phase::Setup, "libcurl could not create a handle"});
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // The append returns the list's head, or null with the old list intact. Ownership is therefore
    // released only after success: earlier would leak the list, and a plain reset could free nodes
    // still in use.
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (!grown) return err(HttpError{HttpError::Phase::Setup, "out of memory for request headers"});
    (void)headers.release();
    headers.reset(grown);
  }
  // libcurl would otherwise wait for "100 Continue" before a larger body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(grown);
  }

  Exchange ex(curl.get(), options, on_head, on_body);
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own, so a server cannot send the exchange on to
  // "file:" or another scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  // A total of 0 sets no limit on the whole transfer.
  if (options.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size is given because the body may contain NUL bytes. libcurl does not copy the data, so
    // request.body must stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Progress calls are off by default; without this, tick would not run and neither cancelling nor
  // stalls would be seen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  CURLcode code = curl_easy_perform(c);
  // The notes are read before code, because libcurl reports a stop by a callback only as a general
  // write or abort error.
  if (ex.body_declined) return ex.head;
  if (ex.stopped) return err(HttpError{HttpError::Phase::Body, std::move(ex.stop_reason)});
  auto phase = ex.head_delivered ? HttpError::Phase::Body : HttpError::Phase::Request;
  if (ex.cancelled) return err(HttpError{phase, "cancelled", true});
  if (ex.stalled) return err(HttpError{phase, "no data received for " + duration_text(options.stall)});
  if (code != CURLE_OK) return err(HttpError{phase, curl_text(code, detail)});
  if (!ex.head_delivered) {
    // A reply without a body ends before the first piece could carry the head.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.head.status = static_cast<int>(status);
    // Called to hand on_head the head; its answer changes nothing, as no body is left to decline.
    if (!ex.deliver_head()) return ex.head;
  }
  return ex.head;
}

std::string http_status_text(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  // A status outside the table keeps its number, padded to three digits: 299 gives "299 <unknown
  // status code>" and 0 gives "000 <unknown status code>".
  return fmt::format("{:03} <unknown status code>", status);
}

}  // namespace kw::platform
