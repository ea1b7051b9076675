// Stopping a server program on SIGINT or SIGTERM.
//
// The signals are blocked in the thread that makes a SignalStop and in every
// thread it starts afterwards (so make it before any other), and read by a
// thread of its own. Until a stop is attached, a signal ends the process at
// once with exit code 0; while one is attached, a signal runs it.
//
// The attachment is what makes it safe to destroy the server: detaching (the
// Attachment's destructor) waits for a stop that is running, and no stop
// runs after it. A server's own stop may still be touching the server when
// the server's run() returns — the thread that ran run() must not destroy the
// server before it has detached.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kw::http {

class SignalStop {
 public:
  class Attachment {
   public:
    explicit Attachment(SignalStop& owner) : owner_(&owner) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { owner_->detach(); }

   private:
    SignalStop* owner_;
  };

  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Runs `stop` on each signal until the attachment is destroyed; one stop
  // attached at a time.
  [[nodiscard]] std::unique_ptr<Attachment> attach(std::function<void()> stop);

 private:
  void watch();
  void on_signal();
  void detach();

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::function<void()> stop_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kw::http
