// The filter command: the filter engine behind a per-workspace failure
// cool-down and a result cache.
//
// Invariants:
//  1. A workspace whose last run failed fewer than 15 whole seconds ago is
//     refused before the cache or the database is touched.
//  2. Only results of successful engine runs are cached, for 300 seconds
//     from when they were stored (reads refresh recency, not age); at most
//     256 entries, the least recently used evicted first.
//  3. The cool-down and cache mutexes are never held together, and never
//     while waiting for the database lock (lock order in filter.cpp).
//  4. Ages come from the guards' monotonic clock, so wall-clock changes do
//     not affect them and tests can move time by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/guarded.h"
#include "common/result.h"
#include "index/app_state.h"
#include "queries/filter.h"

namespace kw::commands {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

inline constexpr std::chrono::seconds kFilterCooldown{15};
inline constexpr std::chrono::seconds kFilterCacheTtl{300};
inline constexpr size_t kFilterCacheCapacity = 256;

// Workspace id -> instant of its last failed run.
using FilterCooldowns = std::unordered_map<std::string, MonotonicInstant>;

class FilterResultCache {
 public:
  // A copy of the entry stored under `key`, unless missing or older than the
  // time to live (then it is dropped).
  std::optional<query::FilterResult> get(const std::string& key, MonotonicInstant now);
  void put(const std::string& key, const query::FilterResult& result, MonotonicInstant now);
  size_t size() const { return entries_.size(); }

 private:
  using Recency = std::list<std::pair<std::string, MonotonicInstant>>;
  struct Entry {
    query::FilterResult result;
    MonotonicInstant stored_at;
    Recency::iterator recency;
  };
  void touch(Entry& entry, const std::string& key, MonotonicInstant now);

  std::unordered_map<std::string, Entry> entries_;
  Recency recency_;  // most recently used first; each key at most once
};

// The two process-wide guards of the command. The command table owns one
// set for the life of the program; tests make their own with a hand clock.
struct FilterGuards {
  Guarded<FilterCooldowns> cooldowns;
  Guarded<FilterResultCache> cache;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The cache key: the workspace id, "|" and the request's written form.
std::string filter_cache_key(const query::FilterRequest& request);

Result<query::FilterResult, std::string> filter_resources_command(AppState& state, const query::FilterRequest& request,
                                                                  FilterGuards& guards);

}  // namespace kw::commands
