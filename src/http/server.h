// The loopback HTTP server shared by the platform server, the companion
// backend and the serve host.
//
// A few slow, idle or streaming clients must never keep the page's own
// requests waiting, and no client may make the process hold more memory
// than a route takes. The server keeps these bounds:
//  1. Sockets are read asynchronously; an idle or slow connection holds no
//     thread at all.
//  2. A request's head (request line and headers, at most `head_bytes`)
//     must arrive whole within `head_timeout` of the connection opening or
//     of the previous reply; a connection that misses it is closed. The
//     same bound closes idle keep-alive connections.
//  3. At `max_connections` open, a newcomer is let in by closing a
//     connection that only drains what its client sends after its last
//     reply, else, of those waiting for a request or reading one (its head
//     or its body), the one that has sent the least for the time since it
//     began to wait, within its grace or not: an idle one waiting longest
//     goes first, and slow heads and uploads, however many, cannot keep
//     every newcomer out. One whose request has arrived (a handler, a
//     reply, an event stream) is never closed for it.
//  4. A body is refused (413) before it is read when the route takes none
//     or its stated length is over the route's cap; a chunked body is
//     counted as it arrives and cut off at the cap. A body that stalls for
//     `body_idle_timeout`, or that once `head_timeout` has passed since its
//     head arrives slower than `body_min_rate` on average, closes the
//     connection: a byte now and then does not hold a connection for ever.
//  5. A handler runs on the thread that read its request (no hand-off); one
//     that holds the last thread on the sockets for over a millisecond or two
//     gets another thread called to serve them, so requests that wait
//     (sign-in hashing, upstream calls, commands) never hold up other
//     connections for longer. At most `max_workers` handlers run at once;
//     beyond that they queue. At most `io_threads` threads wait on the
//     sockets at once; the rest of those started park until needed.
//  6. A reply with a content provider (event streams, file downloads) runs
//     its provider on a thread of its own, never on a handler's thread.
//  7. Two Content-Length headers, Content-Length beside Transfer-Encoding
//     and any transfer coding other than chunked answer 400.
//  8. Every socket has TCP_NODELAY; the listener binds exclusively (no
//     SO_REUSEPORT), so a port already served is an error.
//  9. Bodies over `small_body` bytes (their stated length, or a chunked
//     body's cap) share `bodies_in_memory`: one that does not fit beside
//     those held waits, unread and with its time limits stopped, until one
//     held is answered, in the order they came; one alone always goes in.
//     A body is held from its head until its reply is written, since its
//     handler's copies of it live as long. So a few huge uploads at once
//     cost about what one does, and never refuse or cut one another, while
//     requests with small bodies or none go on beside them.
//
// The request and reply types follow the handler shape the servers were
// written against: a handler fills a Response from a Request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::http {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using FormParts = std::multimap<std::string, FormPart, std::less<>>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  Headers headers;
  Params params;  // the query, decoded
  std::string body;
  FormParts files;  // the parts of a multipart/form-data body
  std::vector<std::string> matches;  // the route pattern's groups; [0] is the whole path
  std::string remote_addr;

  bool has_header(std::string_view key) const;
  std::string get_header_value(std::string_view key) const;
  size_t get_header_value_count(std::string_view key) const;
  bool has_param(std::string_view key) const;
  std::string get_param_value(std::string_view key) const;
  bool is_multipart_form_data() const;
  bool has_file(std::string_view key) const;
  FormPart get_file_value(std::string_view key) const;
};

// Where a content provider writes. `write` answers false once the client is
// gone; `done` ends a chunked reply.
struct DataSink {
  std::function<bool(const char* data, size_t size)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};

// Called until `length` bytes are written; false aborts the reply.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// Called until it calls sink.done(); false aborts the reply.
using ChunkedContentProvider = std::function<bool(size_t offset, DataSink& sink)>;
using ContentProviderReleaser = std::function<void(bool success)>;

struct Response {
  int status = -1;  // -1: 200 once a handler has run
  Headers headers;
  std::string body;

  void set_header(std::string key, std::string value);
  void set_content(std::string content, std::string_view content_type);
  void set_content_provider(size_t length, std::string_view content_type, ContentProvider provider,
                            ContentProviderReleaser releaser = {});
  void set_chunked_content_provider(std::string_view content_type, ChunkedContentProvider provider,
                                    ContentProviderReleaser releaser = {});

  // Set by the two calls above.
  size_t content_length = 0;
  ContentProvider provider;
  ChunkedContentProvider chunked_provider;
  ContentProviderReleaser releaser;
};

using Handler = std::function<void(const Request&, Response&)>;
enum class Routing { handled, unhandled };
// Sees the head before any body is read; `handled` sends `res` as it is.
using PreRoutingHandler = std::function<Routing(const Request&, Response&)>;
// The largest body a request may carry, judged on its head (method, path,
// headers); 0 means the route takes none.
using BodyCap = std::function<size_t(const Request&)>;
using ExceptionHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;
using Logger = std::function<void(const Request&, const Response&)>;

inline constexpr size_t kMiB = size_t{1} << 20;
// What a route that takes a body accepts unless the server says otherwise.
inline constexpr size_t kDefaultBodyCap = 4 * kMiB;
inline constexpr size_t kMediaBodyCap = 64 * kMiB;

struct Limits {
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_idle_timeout{30'000};
  std::chrono::milliseconds write_timeout{60'000};
  size_t head_bytes = 64 * 1024;
  // Over every route's own cap: the largest body any route accepts.
  size_t body_bytes = SIZE_MAX;
  size_t max_connections = 512;
  // Bytes a second a body must arrive at on average (see 3 and 4 above).
  // Far below what a page sends over loopback.
  size_t body_min_rate = 16 * 1024;
  // The most threads that wait on the sockets at once while requests come
  // on several connections; one waits while they come on one (with two
  // waiting, the one that takes a request would wake the other each time).
  // More are added as handlers run.
  size_t io_threads = 2;
  // Handlers running at once.
  size_t max_workers = 64;
  size_t max_streams = 256;
  // See 9 above: the most bytes of large bodies held at once, and the
  // size up to which a body is read whatever is held.
  size_t bodies_in_memory = 256 * kMiB;
  size_t small_body = kMiB;

  // The defaults, with the bounds a test may shorten through
  // KESTRELWIN_HTTP_HEAD_TIMEOUT_MS, KESTRELWIN_HTTP_BODY_TIMEOUT_MS,
  // KESTRELWIN_HTTP_MAX_BODY_BYTES (so that a cap is reached in kilobytes)
  // and KESTRELWIN_HTTP_BODIES_IN_MEMORY_BYTES.
  static Limits from_environment();
};

// GET, HEAD, DELETE and OPTIONS take no body; the rest kDefaultBodyCap.
size_t default_body_cap(const Request& head);

class Server {
 public:
  explicit Server(Limits limits = Limits::from_environment());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` must match the whole path (std::regex); routes are tried in
  // the order they were added.
  void Get(std::string pattern, Handler handler);
  void Post(std::string pattern, Handler handler);
  void Put(std::string pattern, Handler handler);
  void Patch(std::string pattern, Handler handler);
  void Delete(std::string pattern, Handler handler);

  void set_pre_routing_handler(PreRoutingHandler handler);
  void set_body_cap(BodyCap cap);
  // Fills the body of a reply with status 400 or more that has none.
  void set_error_handler(Handler handler);
  void set_exception_handler(ExceptionHandler handler);
  void set_logger(Logger logger);

  // Binds host:port (0: any free port) and listens; the port bound, or a
  // text that names the address.
  Result<int, std::string> bind(const std::string& host, int port);
  // Serves a socket already bound to a loopback address and listening,
  // handed over by the process that started this one; the port it is on.
  Result<int, std::string> adopt(int fd);
  // Serves until stop(); returns once every handler and stream has ended.
  void run();
  // May be called from any thread, also before run().
  void stop();
  bool is_running() const;
  int port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The parts of a multipart/form-data body, or a text saying why it is not one.
Result<FormParts, std::string> parse_multipart(std::string_view content_type, std::string_view body);
// %XX decoding; `plus_is_space` for query strings.
std::string decode_url(std::string_view text, bool plus_is_space);

}  // namespace kw::http
