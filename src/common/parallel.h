// Runs independent pieces of file work on a few threads at once.
//
// Creating many small files is bound by system-call latency rather than by
// the disk, so a handful of threads each working through its share finishes
// several times sooner than one thread doing them in turn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kw {

// The cores this process may run on: those of its affinity mask (taskset, a
// container's CPU set), else the machine's. Work that only computes gains
// nothing from more threads than these, and each one costs its set-up.
inline size_t usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// How many threads `for_each_index` uses for `count` items.
inline size_t worker_count(size_t count) {
  constexpr size_t kItemsPerWorker = 64;
  constexpr size_t kMaxWorkers = 8;
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(count / kItemsPerWorker, 1, std::min(cores, kMaxWorkers));
}

// Calls `work(i)` for every i in [0, count); `work` answers an empty optional
// on success or the failure. After the first failure no new item starts, and
// the failure of the lowest index among those that ran is answered, so a
// single-threaded run and a parallel one report the same item.
template <typename Failure, typename Work>
std::optional<Failure> for_each_index(size_t count, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<std::pair<size_t, Failure>> first;
  auto run = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::optional<Failure> f = work(i);
      if (!f) continue;
      failed.store(true, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      if (!first || i < first->first) first.emplace(i, std::move(*f));
    }
  };
  size_t workers = worker_count(count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t) {
      // Without another thread the work still gets done, only on fewer.
      try {
        threads.emplace_back(run);
      } catch (const std::system_error&) {
        break;
      }
    }
    run();
  }
  if (!first) return std::nullopt;
  return std::move(first->second);
}

}  // namespace kw
