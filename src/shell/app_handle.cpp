#include "shell/app_handle.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/data_dir.h"
#include "shell/panic.h"

namespace kw::shell {

// Worker threads for commands and tasks, with a count of the tasks in
// flight so hosts can wait for their answers before they exit.
//
// A task may wait a long time without working: on the index lock behind a
// long command, on a child process, on the network. A fixed set of workers
// would then leave a task that needs none of that queued behind the
// waiters, so a worker is added whenever a task finds none idle, up to
// kMaxWorkers; workers stay until the runtime ends.
class TaskRuntime {
 public:
  ~TaskRuntime() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void spawn(std::function<void()> task, AppHandle& app) {
    std::lock_guard lock(mutex_);
    ++in_flight_;
    queue_.push_back([task = std::move(task), &app] { run_guarded(app, "task", task); });
    if (queue_.size() > idle_ && workers_.size() < kMaxWorkers && !stopping_) {
      try {
        workers_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the workers there are take it in turn.
        if (workers_.empty()) {
          queue_.pop_back();
          --in_flight_;
          throw;
        }
      }
    }
    work_.notify_one();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    idle_all_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  static constexpr size_t kMaxWorkers = 64;

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      if (--in_flight_ == 0) idle_all_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_all_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<std::thread> workers_;          // guarded by mutex_
  size_t idle_ = 0;                           // guarded by mutex_
  size_t in_flight_ = 0;                      // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
};

AppHandle::AppHandle(HostHooks hooks) : hooks_(std::move(hooks)), runtime_(std::make_unique<TaskRuntime>()) {}

AppHandle::~AppHandle() { runtime_.reset(); }

void AppHandle::emit_json(std::string_view event, std::string payload_json) {
  if (hooks_.emit) hooks_.emit(event, std::move(payload_json));
}

void AppHandle::spawn(std::function<void()> task) { runtime_->spawn(std::move(task), *this); }

void AppHandle::drain_tasks() { runtime_->drain(); }

void AppHandle::begin_ending() { ending_.request_stop(); }

std::stop_token AppHandle::ending() const { return ending_.get_token(); }

Result<std::filesystem::path, std::string> AppHandle::data_root() const {
  if (hooks_.data_root) return hooks_.data_root();
  return platform::app_data_root();
}

void AppHandle::request_exit(int code) {
  if (hooks_.exit) hooks_.exit(code);
}

void AppHandle::report_panic(std::string message, std::string location) {
  PanicPayload payload{std::move(message), std::nullopt, std::nullopt};
  if (!location.empty()) payload.location = std::move(location);
  emit("kw-native-panic", payload);
}

}  // namespace kw::shell
