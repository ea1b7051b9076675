// Failed sign-ins, counted in platform.sqlite so that neither a restart nor a
// second server on the same data folder lifts a lockout.
//
// A counter (a typed login name, an account) holds one row per attempt that
// is still in its window. An attempt takes its row before its password is
// checked and gives it back only when the password was right, so parallel
// attempts cannot all pass while the count still reads low. Counting and
// taking happen in one immediate transaction: also across processes, no two
// attempts see the same count.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api.h"
#include "store.h"

namespace kw::platform_server {

struct LockoutRule {
  size_t limit;  // attempts within the window
  std::chrono::seconds window;
};

// The row of a new attempt under `counter`, or none when `rule.limit`
// attempts already lie within the window (the counter is locked). Rows
// whose window has passed, under any counter, are dropped on the way.
ApiResult<std::optional<int64_t>> take_attempt(Store& store, const std::string& counter, const LockoutRule& rule);
// Removes one attempt's row (the attempt turned out right, or never ran).
void give_back_attempt(Store& store, int64_t attempt);
// Forgets every attempt under `counter`.
void clear_attempts(Store& store, const std::string& counter);

}  // namespace kw::platform_server
