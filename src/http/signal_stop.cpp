/*
 * The constructor starts a thread that polls two descriptors: a signalfd, which turns a pending
 * signal into readable data, and an eventfd, which the destructor writes to end the loop. Each
 * signal read goes to on_signal, which runs the callback in stop_ or exits. mutex_ orders attach,
 * detach and that run.
 */
#include "http/signal_stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kw::http {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalStop::SignalStop() {
  sigset_t set = stop_signals();
  // Left unblocked, a signal would take its default action and kill the process before the
  // descriptor could be read.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

std::unique_ptr<SignalStop::Attachment> SignalStop::attach(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
  return std::make_unique<Attachment>(*this);
}

void SignalStop::detach() {
  // Taken while a stop runs, so a stop in progress ends before this returns.
  std::lock_guard lock(mutex_);
  stop_ = nullptr;
}

void SignalStop::watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    on_signal();
  }
}

void SignalStop::on_signal() {
  std::lock_guard lock(mutex_);
  if (!stop_) std::_Exit(0);
  // Runs with mutex_ held, so a callback that destroyed its own Attachment would deadlock in
  // detach.
  stop_();
}

}  // namespace kw::http
