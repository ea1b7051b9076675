// Connections that send their request a few bytes at a time, more of them
// than a server's cap, and open a new one the moment the server closes one:
// what a client that means to keep a local server full does. For the
// server tests and http_bench.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/server_process.h"

namespace kw::testing {

class SlowFlood {
 public:
  // `count` connections that each send `opening` at once, then `trickle`
  // every `every`.
  SlowFlood(int port, size_t count, std::string opening, std::string trickle, std::chrono::milliseconds every)
      : port_(port), opening_(std::move(opening)), trickle_(std::move(trickle)) {
    fds_.resize(count);
    for (auto& fd : fds_) fd.emplace(open_one());
    thread_ = std::thread([this, every] { run(every); });
  }
  ~SlowFlood() {
    stop_ = true;
    thread_.join();
  }
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

  // Connections the server closed and the flood opened again.
  size_t reopened() const { return reopened_; }

 private:
  UniqueFd open_one() {
    UniqueFd fd = connect_to_loopback(port_);
    if (fd.valid()) send_text(fd.get(), opening_);
    return fd;
  }

  void run(std::chrono::milliseconds every) {
    auto next = std::chrono::steady_clock::now() + every;
    while (!stop_) {
      std::vector<pollfd> polled;
      for (const auto& fd : fds_) polled.push_back({fd->get(), POLLIN, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (size_t i = 0; i < fds_.size(); ++i) {
        char byte;
        bool gone = !fds_[i]->valid() ||
                    (polled[i].revents != 0 && ::recv(fds_[i]->get(), &byte, 1, MSG_DONTWAIT) <= 0);
        if (!gone) continue;
        fds_[i].reset();
        fds_[i].emplace(open_one());
        ++reopened_;
      }
      if (std::chrono::steady_clock::now() < next) continue;
      next += every;
      for (const auto& fd : fds_) send_text(fd->get(), trickle_);
    }
  }

  const int port_;
  const std::string opening_, trickle_;
  // Never empty once the constructor has run (UniqueFd is not assignable).
  std::vector<std::optional<UniqueFd>> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace kw::testing
