#include "shell/app_handle.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "platform/data_dir.h"
#include "shell/panic.h"

namespace kw::shell {

// Worker threads for asynchronous commands, with a count of the tasks in
// flight so hosts can wait for their answers before they exit.
class TaskRuntime {
 public:
  TaskRuntime() : pool_(worker_count()) {}
  ~TaskRuntime() { pool_.join(); }

  void spawn(std::function<void()> task, AppHandle& app) {
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    asio::post(pool_, [this, task = std::move(task), &app] {
      run_guarded(app, "task", task);
      std::lock_guard lock(mutex_);
      if (--in_flight_ == 0) idle_.notify_all();
    });
  }

  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  static size_t worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
  }

  asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;  // guarded by mutex_
};

AppHandle::AppHandle(HostHooks hooks) : hooks_(std::move(hooks)), runtime_(std::make_unique<TaskRuntime>()) {}

AppHandle::~AppHandle() { runtime_.reset(); }

void AppHandle::emit_json(std::string_view event, std::string payload_json) {
  if (hooks_.emit) hooks_.emit(event, std::move(payload_json));
}

void AppHandle::spawn(std::function<void()> task) { runtime_->spawn(std::move(task), *this); }

void AppHandle::drain_tasks() { runtime_->drain(); }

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
