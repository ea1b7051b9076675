#include "shell/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

namespace kw::shell {

namespace {

// A socket listening on 127.0.0.1:port; an invalid one when the port is taken.
UniqueFd listen_exactly_on(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // As the servers' own bind: past connections in TIME_WAIT, never beside
  // another listener.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1024) != 0) {
    return UniqueFd(-1);
  }
  return fd;
}

int port_of(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

LoopbackListener listen_on_loopback(int port) {
  if (UniqueFd asked = listen_exactly_on(port); asked.valid() || port == 0) {
    int bound = asked.valid() ? port_of(asked) : 0;
    return LoopbackListener{std::move(asked), bound, false};
  }
  UniqueFd other = listen_exactly_on(0);
  int bound = other.valid() ? port_of(other) : 0;
  return LoopbackListener{std::move(other), bound, true};
}

}  // namespace kw::shell
