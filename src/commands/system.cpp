#include "commands/system.h"

namespace kw::commands {

namespace {

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

constexpr std::string_view platform_arch() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

HealthInfo health() { return HealthInfo{true, "kestrelwin-shell", std::string(kAppVersion), std::string(build_arch())}; }

std::string get_platform_id() { return "desktop-linux-" + std::string(platform_arch()); }

void register_system_commands(shell::Dispatcher& d) {
  using shell::Mode;
  d.add(shell::command("health", Mode::Sync, [] { return health(); }));
  d.add(shell::command("get_platform_id", Mode::Sync, [] { return get_platform_id(); }));
}

}  // namespace kw::commands
