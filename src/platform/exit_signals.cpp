/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, which a thread reads and passes to the callback.
 * The constructor opens the pipe, publishes its write end, installs the handlers and starts the
 * thread. The destructor ends that thread with a zero byte, a value no signal has.
 */
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kw::platform {

namespace {

// The one process-wide cell a signal handler can reach: the write end of the
// active watcher's pipe, or -1.
std::atomic<int> g_signal_pipe{-1};

void forward_signal(int signal_number) {
  // write may change errno under the code the signal interrupted.
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

ExitSignalWatcher::ExitSignalWatcher(std::function<void(int)> on_signal) {
  int fds[2];
  // read_fd_ stays -1, so no handler is installed and the destructor does nothing.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_signal_pipe.store(write_fd_);
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);
  thread_ = std::thread([fd = read_fd_, on_signal = std::move(on_signal)] {
    unsigned char byte = 0;
    for (;;) {
      ssize_t n = read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == 0) return;
      on_signal(byte);
    }
  });
}

ExitSignalWatcher::~ExitSignalWatcher() {
  if (read_fd_ < 0) return;
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
  g_signal_pipe.store(-1);
  unsigned char stop = 0;
  (void)!write(write_fd_, &stop, 1);
  // Joined before the pipe closes; this waits for a running callback, which therefore must not
  // destroy the watcher.
  thread_.join();
  close(write_fd_);
  close(read_fd_);
}

}  // namespace kw::platform
