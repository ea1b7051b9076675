/*
 * Turns system clock times into UTC text and into counts since the Unix epoch. The text forms
 * share one path: the time is split into calendar fields and nanoseconds, then the fields are
 * joined with the separators each form wants. Only the RFC 3339 form prints the fraction.
 */
#include "common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace kw {

namespace {

struct Split {
  std::tm tm{};
  int64_t nanos = 0;
};

Split split(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999'999'999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Split s;
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

std::string date_time(const std::tm& tm, const char* sep_date, const char* sep_t, const char* sep_time) {
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}{}{:02}{}{:02}", tm.tm_year + 1900, sep_date, tm.tm_mon + 1, sep_date,
                     tm.tm_mday, sep_t, tm.tm_hour, sep_time, tm.tm_min, sep_time, tm.tm_sec);
}

}  // namespace

std::string rfc3339(SystemTime t) {
  Split s = split(t);
  std::string out = date_time(s.tm, "-", "T", ":");
  // Whole seconds get no fraction; 120'000'000 ns gives ".120" and 120'500'000 ns gives ".120500".
  if (s.nanos == 0) {
  } else if (s.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", s.nanos / 1'000'000);
  } else if (s.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", s.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", s.nanos);
  }
  return out + "+00:00";
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::string utc_seconds(SystemTime t) { return date_time(split(t).tm, "-", "T", ":") + "Z"; }
std::string now_utc_seconds() { return utc_seconds(std::chrono::system_clock::now()); }

std::string compact_stamp(SystemTime t) { return date_time(split(t).tm, "", "T", ""); }

int64_t unix_millis(SystemTime t) {
  // Truncates toward zero, unlike split(): -1.5 ms gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t unix_nanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace kw
