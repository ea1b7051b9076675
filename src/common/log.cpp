#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>

namespace kw::log {

namespace {

Level env_level() {
  const char* v = std::getenv("KW_LOG");
  if (!v) return static_cast<Level>(0);
  const char* names[] = {"error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(v, names[i]) == 0) return static_cast<Level>(i + 1);
  }
  return static_cast<Level>(0);
}

// The sink is process-wide by nature; guarded by its own mutex. Whether a
// record is wanted is asked on every request of the local servers, from
// many threads at once: it takes no lock.
struct SinkCell {
  std::mutex mutex;
  Sink sink;
  std::atomic<bool> has_sink{false};
  const Level threshold = env_level();
};

SinkCell& cell() {
  static SinkCell c;
  return c;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(cell().mutex);
  std::swap(cell().sink, sink);
  cell().has_sink = static_cast<bool>(cell().sink);
  return sink;
}

bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(cell().threshold) || cell().has_sink.load();
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(cell().mutex);
  if (cell().sink) {
    cell().sink(level, target, message);
  } else if (static_cast<int>(level) <= static_cast<int>(cell().threshold)) {
    std::fprintf(stderr, "[%s %.*s] %.*s\n", level_name(level), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  }
}

}  // namespace kw::log
