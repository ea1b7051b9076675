#include "platform/data_dir.h"

#include <cstdlib>

namespace kw::platform {

namespace {
bool usable(const char* v) { return v && *v && std::filesystem::path(v).is_absolute(); }
}  // namespace

Result<std::filesystem::path, std::string> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); usable(xdg)) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); usable(home)) return std::filesystem::path(home) / ".local" / "share";
  return err("unknown path");
}

Result<std::filesystem::path, std::string> app_data_root() {
  auto base = roaming_data_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace kw::platform
