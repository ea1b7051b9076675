#include "common/stop_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kw {

void stop_point(std::string_view name) {
  // Read once: the environment does not change while the program runs.
  static const std::string stop_at = [] {
    const char* v = std::getenv("KW_STOP_AT");
    return std::string(v ? v : "");
  }();
  if (!stop_at.empty() && stop_at == name) ::kill(::getpid(), SIGKILL);
}

}  // namespace kw
