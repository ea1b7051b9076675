// SIGINT and SIGTERM as an ordinary call on a thread of their own, so that a
// host can run its whole exit path (the companion backend is killed there)
// instead of dying inside a signal handler.
//
// Invariants:
//  1. At most one watcher exists at a time; the handler only writes the
//     signal number into the watcher's pipe (async-signal-safe).
//  2. The destructor restores the previous handlers before it closes the
//     pipe, so a late signal never writes into a closed or reused descriptor.
//  3. Child processes inherit nothing of it: caught signals revert to their
//     defaults on exec, and no signal is blocked.
#pragma once

#include <functional>
#include <thread>

#include <signal.h>

namespace kw::platform {

class ExitSignalWatcher {
 public:
  explicit ExitSignalWatcher(std::function<void(int signal_number)> on_signal);
  ~ExitSignalWatcher();
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  std::thread thread_;
};

}  // namespace kw::platform
