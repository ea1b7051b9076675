// The packaged cpp-httplib listens with a queue of 5 pending connections;
// a burst beyond it (many streams opened at once) stalls for a second or is
// dropped. Linux lets listen() be called again to change the queue, so the
// socket is noted before binding and widened after.
#pragma once

#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <memory>

namespace kw::backend {

class ListenQueue {
 public:
  // Before bind_to_port / bind_to_any_port.
  explicit ListenQueue(httplib::Server& server) : fd_(std::make_shared<std::atomic<int>>(-1)) {
    server.set_socket_options([fd = fd_](socket_t sock) {
      httplib::default_socket_options(sock);
      fd->store(sock);
    });
  }
  // After binding.
  void widen(int backlog = 256) const {
    if (int sock = fd_->load(); sock >= 0) ::listen(sock, backlog);
  }

 private:
  std::shared_ptr<std::atomic<int>> fd_;
};

}  // namespace kw::backend
