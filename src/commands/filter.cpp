/*
 * Runs filter requests against the index behind two guards. A request passes the cool-down check,
 * then the cache, and only then waits for the database. A failed run starts the workspace's
 * cool-down; a successful one ends it and stores the result. The small helpers each lock one guard
 * and release it before returning, and a poisoned guard is skipped, so the filter then works
 * without it.
 */
#include "commands/filter.h"

#include <fmt/format.h>

#include "common/log.h"

namespace kw::commands {

namespace {

constexpr std::string_view kLogTarget = "torva_explorer_lib::commands::filter";

// Whole seconds left of the workspace's cool-down, or none when it is over
// (or never began). A poisoned map is passed over.
std::optional<int64_t> cooldown_remaining(FilterGuards& guards, const std::string& workspace_id) {
  auto cooldowns = guards.cooldowns.lock();
  if (!cooldowns) return std::nullopt;
  auto it = (*cooldowns)->find(workspace_id);
  if (it == (*cooldowns)->end()) return std::nullopt;
  // Rounding down keeps the remainder at 1 or more: after 14.9 seconds elapsed is 14 and 1 second
  // is left, and at 15 the workspace is free.
  auto elapsed = std::chrono::floor<std::chrono::seconds>(guards.clock() - it->second).count();
  if (elapsed < 0) elapsed = 0;
  if (elapsed >= kFilterCooldown.count()) return std::nullopt;
  return kFilterCooldown.count() - elapsed;
}

void record_failure(FilterGuards& guards, const std::string& workspace_id) {
  if (auto cooldowns = guards.cooldowns.lock()) (**cooldowns)[workspace_id] = guards.clock();
}

void clear_failure(FilterGuards& guards, const std::string& workspace_id) {
  if (auto cooldowns = guards.cooldowns.lock()) (*cooldowns)->erase(workspace_id);
}

std::optional<query::FilterResult> cached(FilterGuards& guards, const std::string& key) {
  auto cache = guards.cache.lock();
  if (!cache) return std::nullopt;
  return (*cache)->get(key, guards.clock());
}

void store(FilterGuards& guards, const std::string& key, const query::FilterResult& result) {
  if (auto cache = guards.cache.lock()) (*cache)->put(key, result, guards.clock());
}

}  // namespace

// Moves the key to the front by replacing its list node. The key passed in must not be the string
// inside the old node, which is destroyed first.
void FilterResultCache::touch(Entry& entry, const std::string& key, MonotonicInstant now) {
  recency_.erase(entry.recency);
  recency_.emplace_front(key, now);
  entry.recency = recency_.begin();
}

std::optional<query::FilterResult> FilterResultCache::get(const std::string& key, MonotonicInstant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry exactly 300 seconds old is still served.
  if (now - it->second.stored_at > kFilterCacheTtl) {
    recency_.erase(it->second.recency);
    entries_.erase(it);
    return std::nullopt;
  }
  touch(it->second, key, now);
  return it->second.result;
}

void FilterResultCache::put(const std::string& key, const query::FilterResult& result, MonotonicInstant now) {
  // A known key is refreshed in place and its age restarts; nothing is evicted, as the count does
  // not grow.
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.result = result;
    it->second.stored_at = now;
    touch(it->second, key, now);
    return;
  }
  while (entries_.size() >= kFilterCacheCapacity && !recency_.empty()) {
    // The map entry goes first, because its key is read from the list node that the next line
    // destroys.
    entries_.erase(recency_.back().first);
    recency_.pop_back();
  }
  recency_.emplace_front(key, now);
  // The list node must exist before this, since the entry keeps an iterator to it.
  entries_.emplace(key, Entry{result, now, recency_.begin()});
}

std::string filter_cache_key(const query::FilterRequest& request) {
  return request.workspace_id + "|" + records::to_json_text(request);
}

Result<query::FilterResult, std::string> filter_resources_command(AppState& state, const query::FilterRequest& request,
                                                                  FilterGuards& guards) {
  if (auto remaining = cooldown_remaining(guards, request.workspace_id)) {
    return err(fmt::format("fs_filter workspace={} 处于失败冷却期,还剩 {}s 可用", request.workspace_id, *remaining));
  }
  std::string key = filter_cache_key(request);
  if (auto hit = cached(guards, key)) return std::move(*hit);

  auto db = state.db.lock();
  if (!db) return err("db lock poisoned: " + db.error());
  auto result = query::run_filter_query(***db, request);
  if (!result) {
    record_failure(guards, request.workspace_id);
    std::string text = result.error().text();
    log::warn(kLogTarget, "[fs_filter] workspace={} 失败,进入 {}s 冷却:{}", request.workspace_id,
              kFilterCooldown.count(), text);
    return err(std::move(text));
  }
  clear_failure(guards, request.workspace_id);
  // The cache takes its copy before the next line moves the result out. The database lock is still
  // held here, so code holding a guard's lock must not wait for the database.
  store(guards, key, *result);
  return std::move(result).value();
}

}  // namespace kw::commands
