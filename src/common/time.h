// Time stamps in the forms the index, the manifests and file names use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kw {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 UTC with 0, 3, 6 or 9 fraction digits as needed and "+00:00".
std::string rfc3339(SystemTime t);
std::string now_rfc3339();

// Whole seconds, UTC: "%Y-%m-%dT%H:%M:%SZ".
std::string utc_seconds(SystemTime t);
std::string now_utc_seconds();

// Compact stamp "%Y%m%dT%H%M%S" (UTC) for generated file names.
std::string compact_stamp(SystemTime t);

int64_t unix_millis(SystemTime t);
int64_t unix_nanos(SystemTime t);

}  // namespace kw
