// Batches made on a thread of their own while the caller works through the
// ones already made: an import reads the next batch of outside files while
// the current one goes into the index.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kw {

namespace read_ahead_detail {

template <class Batch>
class Handoff {
 public:
  // Waits for room; false once the taker has stopped.
  bool put(Batch batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !waiting_; });
    if (stopped_) return false;
    waiting_.emplace(std::move(batch));
    changed_.notify_all();
    return true;
  }
  // Nothing once the giver has closed and no batch waits.
  std::optional<Batch> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || waiting_; });
    std::optional<Batch> batch = std::move(waiting_);
    waiting_.reset();
    changed_.notify_all();
    return batch;
  }
  void close() { set(closed_); }
  void stop() { set(stopped_); }

 private:
  void set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Batch> waiting_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace read_ahead_detail

// Runs `produce` on a thread of its own and hands each batch it delivers to
// `consume` on the calling thread, in order. At most one batch waits between
// them, so no more than three are held at once (being made, waiting, being
// consumed) however many there are. `deliver` answers false once `consume`
// has answered false: no more batches are wanted and `produce` should stop.
// Without a thread to spare, `produce` runs here and each batch is consumed
// as it is delivered. What `produce` throws is thrown again here.
template <class Batch>
void read_ahead(const std::function<void(const std::function<bool(Batch)>& deliver)>& produce,
                const std::function<bool(Batch)>& consume) {
  read_ahead_detail::Handoff<Batch> handoff;
  std::exception_ptr thrown;
  std::jthread producer;
  try {
    producer = std::jthread([&] {
      try {
        produce([&](Batch batch) { return handoff.put(std::move(batch)); });
      } catch (...) {
        thrown = std::current_exception();
      }
      handoff.close();
    });
  } catch (const std::system_error&) {
    bool wanted = true;
    produce([&](Batch batch) { return wanted && (wanted = consume(std::move(batch))); });
    return;
  }
  // However the loop ends, a throw included, a producer waiting for room is
  // released before the join.
  struct StopOnExit {
    read_ahead_detail::Handoff<Batch>& handoff;
    ~StopOnExit() { handoff.stop(); }
  } stop_on_exit{handoff};
  while (auto batch = handoff.take()) {
    if (!consume(std::move(*batch))) break;
  }
  handoff.stop();
  producer.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kw
