// The serve host: the embedded UI and the page's bridge over HTTP on
// 127.0.0.1, so that browser tests drive the real native side.
//
//   on start, one line on standard output:
//     serving http://127.0.0.1:<port>/#code=<one-time code>
//   GET  /<asset key>                   embedded UI, no credential ("/" is "/index.html")
//   POST /__kestrel/session             header X-Kestrel-Code: the code -> 204 with
//                                       Set-Cookie kw-serve-<port>=<token>; HttpOnly; SameSite=Strict
//   POST /__kestrel/invoke/<command>    body = JSON arguments
//                                       -> 200 {"ok":<result>} | {"err":"<text>"}
//   GET  /__kestrel/events              server-sent events {"event":..,"payload":..}
//   GET  /__kestrel/asset?path=         a local file within the data root
//
// Invariants:
//  1. The socket is bound to 127.0.0.1 only, and a request whose Host is
//     not a loopback name answers 403.
//  2. A /__kestrel/ request without the run's token in its cookie, with an
//     Origin other than the server's own address, or that the browser says
//     another page sent (Sec-Fetch-Site same-site or cross-site), answers 403
//     and runs nothing.
//  3. An event subscriber is registered before its response headers are
//     sent, so an event emitted after the page's listen() has resolved
//     reaches it.
//  4. A call's body may be as large as its command's arguments can be
//     (Binding::body_cap) and no larger: a larger one answers 413 with
//     {"err":"<text>"} before the body is read whole.
//  5. The printed address is worthless once used: its code is given the
//     token once, and every later exchange answers 403. The address lands in
//     the browser's command line, which every account on the machine reads;
//     the token never leaves the server but in that one cookie.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "shell/app_config.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::shell {

class ServeHost {
 public:
  // Binds 127.0.0.1:<port> (0: any free port); the error text of a failed bind.
  static Result<std::unique_ptr<ServeHost>, std::string> create(const AppContext& context,
                                                                const Dispatcher& dispatcher, int port);
  ~ServeHost();

  AppHandle& app();
  int port() const;
  // "http://127.0.0.1:<port>/#code=<one-time code>"
  std::string address() const;
  // "http://127.0.0.1:<port>": the page's origin.
  const std::string& origin() const;

  // Serves until an exit is requested; runs `on_exit` (on the serving
  // thread), waits for the commands still at work and returns the exit code.
  int run(const std::function<void()>& on_exit);

  class Impl;

 private:
  explicit ServeHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as lower-case hex.
std::string new_serve_token();

}  // namespace kw::shell
