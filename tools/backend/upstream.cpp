/*
 * Runs each request as one blocking libcurl transfer on the calling thread. fetch and stream both
 * fill a Transfer, let prepare set up the handle, and perform it; curl's callbacks then work on
 * that Transfer, where a set body means a whole reply and set handlers a streamed one. A callback
 * can only tell curl to abort, so it first sets a flag with the reason, which is read after the
 * transfer ends. init_upstream belongs before the first request, while no other thread uses curl.
 */
#include "upstream.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

namespace kw::backend {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Curl holds this object's address for its callbacks, so it must not move during the transfer.
// fetch and stream declare it before the handle, so the handle is gone first.
struct Transfer {
  const Timeouts* timeouts = nullptr;
  const StreamHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  // The idle clock starts with the object, so connecting and waiting for the first body byte count
  // as idle time too.
  Clock::time_point last_byte = Clock::now();
  bool idle_expired = false;
  bool stopped = false;
  bool status_told = false;
  // Whole replies.
  std::string* body = nullptr;
  size_t max_body = 0;
  bool too_large = false;
};

// Runs at the first piece of the body, or from stream() when none came. The latch is set before
// the call, so on_status runs once at most.
void tell_status(Transfer& t) {
  if (t.status_told || !t.handlers || !t.handlers->on_status) return;
  t.status_told = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  char* type = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &type);
  t.handlers->on_status(status, type ? std::string_view(type) : std::string_view());
}

// Returning fewer bytes than were offered makes curl abort with a write error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  t.last_byte = Clock::now();
  if (t.body) {
    // Tested before the append, so the body never grows past the cap: with a cap of 10 and 8 bytes
    // held, a piece of 3 is refused whole, while a piece of 2 fits.
    if (t.body->size() + n > t.max_body) {
      t.too_large = true;
      return 0;
    }
    t.body->append(data, n);
    return n;
  }
  // The status goes out before the first bytes, so the handler knows what kind of reply they
  // belong to.
  tell_status(t);
  if (t.handlers->cancelled && t.handlers->cancelled()) {
    t.stopped = true;
    return 0;
  }
  if (!t.handlers->on_data(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Curl calls this during the transfer and about once a second when nothing moves, so a silent
// vendor or a departed page is noticed without data. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.handlers && t.handlers->cancelled && t.handlers->cancelled()) {
    t.stopped = true;
    return 1;
  }
  if (t.body) return 0;  // whole replies have their total time-out instead
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_byte).count();
  // With the default 120000 ms, a gap of exactly that length goes on and 120001 ends it; the cut
  // may come a little later, at curl's next call.
  if (idle > t.timeouts->idle_ms) {
    t.idle_expired = true;
    return 1;
  }
  return 0;
}

// The flags come before the code: after an abort by a callback, curl's code says only that one
// stopped it, not why.
UpstreamFailure failure_of(const Transfer& t, CURLcode code, const char* detail) {
  if (t.idle_expired || code == CURLE_OPERATION_TIMEDOUT) {
    long ms = t.idle_expired ? t.timeouts->idle_ms : t.timeouts->total_ms;
    return {504, fmt::format("vendor request timed out (ETIMEDOUT): no answer within {} ms", ms)};
  }
  if (t.too_large) return {502, "vendor reply is larger than this backend accepts"};
  // The buffer often holds a fuller text than the code's general one, but curl may leave it empty.
  std::string what = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return {502, "fetch failed: ECONNREFUSED (" + what + ")"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {502, "fetch failed: ENOTFOUND getaddrinfo (" + what + ")"};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return {502, "vendor connection closed unexpectedly: " + what};
    default:
      return {502, "network error: " + what};
  }
}

// Curl keeps only a pointer to the header list, so the list must live until the transfer is over;
// here it travels with its handle.
struct Prepared {
  Easy easy;
  HeaderList headers;
};

Result<Prepared, UpstreamFailure> prepare(const UpstreamRequest& r, const Timeouts& timeouts, Transfer& t,
                                          char* error_buffer) {
  // Checked before a handle exists, and answered with 400 because the address comes from the
  // request's own settings.
  if (!(r.url.starts_with("http://") || r.url.starts_with("https://"))) {
    return err(UpstreamFailure{400, "baseUrl must be an http:// or https:// address"});
  }
  Prepared p;
  p.easy.reset(curl_easy_init());
  if (!p.easy) return err(UpstreamFailure{500, "could not start an HTTP request"});
  CURL* c = p.easy.get();
  t.easy = c;
  t.timeouts = &timeouts;
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary reply with its 3xx status, and the bearer token is not
  // carried to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line neither the idle time-out nor cancelling
  // between pieces would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_slist* h = nullptr;
  // Curl copies each header line into the list, so these temporary strings may go at once.
  h = curl_slist_append(h, ("Accept: " + r.accept).c_str());
  if (!r.bearer.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + r.bearer).c_str());
  for (const std::string& header : r.headers) h = curl_slist_append(h, header.c_str());
  if (r.method == "POST") {
    h = curl_slist_append(h, ("Content-Type: " + r.content_type).c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied: the request must stay alive and unchanged until the transfer ends.
    // The size is given explicitly, so a body with zero bytes in it is sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  // An empty Expect keeps curl from waiting a second for "100 Continue".
  h = curl_slist_append(h, "Expect:");
  p.headers.reset(h);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  return p;
}

}  // namespace

void init_upstream() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// "a/b//" and "/c" give "a/b/c". An empty path still leaves the slash: "a" gives "a/".
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

// An HTTP error status is no failure here: a 401 comes back as a reply with its body, for the
// caller to judge.
Result<UpstreamReply, UpstreamFailure> fetch(const UpstreamRequest& request, const Timeouts& timeouts,
                                             size_t max_body) {
  Transfer t;
  UpstreamReply reply;
  t.body = &reply.body;
  t.max_body = max_body;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  auto p = prepare(request, timeouts, t, error_buffer);
  if (!p) return err(std::move(p).error());
  // Set only for whole replies. A stream may run for as long as bytes keep coming.
  curl_easy_setopt(p->easy.get(), CURLOPT_TIMEOUT_MS, timeouts.total_ms);
  CURLcode code = curl_easy_perform(p->easy.get());
  if (code != CURLE_OK) return err(failure_of(t, code, error_buffer));
  curl_easy_getinfo(p->easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(p->easy.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) reply.content_type = type;
  return reply;
}

Result<long, UpstreamFailure> stream(const UpstreamRequest& request, const Timeouts& timeouts,
                                     const StreamHandlers& handlers) {
  Transfer t;
  t.handlers = &handlers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  auto p = prepare(request, timeouts, t, error_buffer);
  if (!p) return err(std::move(p).error());
  CURLcode code = curl_easy_perform(p->easy.get());
  long status = 0;
  curl_easy_getinfo(p->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // A stop asked for by a handler also ends in a curl error code; the flag tells it from a real
  // break.
  if (code != CURLE_OK && !t.stopped) return err(failure_of(t, code, error_buffer));
  // Covers a reply without a body, whose status no write has told. After a stop before any reply
  // came, the status told and returned is 0.
  tell_status(t);
  return status;
}

}  // namespace kw::backend
