// What a test needs to call a `--serve` host as its page does: the one-time
// code of the printed address exchanged for the cookie that every later
// request carries.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/server_process.h"

namespace kw::testing {

// The line --serve prints: the port in group 1, the one-time code in group 2.
inline const char* const kServingLine = R"(serving http://127\.0\.0\.1:(\d+)/#code=([0-9a-f]+))";

struct Reply {
  int status = 0;
  std::string body;
};

// Reads one reply with a Content-Length (or until the server closes, or
// `wait` has passed).
inline Reply read_reply(int fd, std::chrono::milliseconds wait) {
  std::string bytes;
  auto until = std::chrono::steady_clock::now() + wait;
  static const std::regex length(R"(Content-Length: (\d+))", std::regex::icase);
  size_t head_end = std::string::npos;
  size_t whole = std::string::npos;  // the reply's size, once its head has come
  while (bytes.size() < whole) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (head_end != std::string::npos) continue;
    head_end = bytes.find("\r\n\r\n");
    std::smatch m;
    std::string head = bytes.substr(0, head_end);
    if (head_end != std::string::npos && std::regex_search(head, m, length)) whole = head_end + 4 + std::stoul(m[1].str());
  }
  Reply r;
  if (bytes.starts_with("HTTP/1.1 ")) r.status = std::atoi(bytes.c_str() + 9);
  if (head_end != std::string::npos) r.body = bytes.substr(head_end + 4);
  return r;
}

// The head of the reply to one request (status line and headers), or the
// bytes read before the server closed.
inline std::string reply_head(int port, const std::string& request) {
  UniqueFd fd = connect_to_loopback(port);
  if (!fd.valid() || !send_text(fd.get(), request)) return {};
  std::string bytes;
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes.substr(0, bytes.find("\r\n\r\n"));
}

// Exchanges `code` at the serve host on `port`; answers the header line
// "Cookie: <name>=<token>\r\n" to send with every call, empty when the host
// refused the code.
inline std::string serve_cookie_line(int port, const std::string& code) {
  std::string head = reply_head(port, "POST /__kestrel/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrel-Code: " +
                                          code + "\r\nContent-Length: 0\r\n\r\n");
  static const std::regex cookie(R"(\r\nSet-Cookie: ([^=;\r]+=[^;\r]+))", std::regex::icase);
  std::smatch m;
  if (!head.starts_with("HTTP/1.1 204") || !std::regex_search(head, m, cookie)) return {};
  return "Cookie: " + m[1].str() + "\r\n";
}

// The cookie line for a ServerProcess started with kServingLine.
inline std::string serve_cookie_line(const ServerProcess& serve) {
  return serve_cookie_line(serve.port(), serve.group(2));
}

}  // namespace kw::testing
