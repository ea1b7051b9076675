// System commands that the native side answers itself.
#pragma once

#include <string>
#include <string_view>

#include "records/record.h"
#include "shell/dispatcher.h"

namespace kw::commands {

inline constexpr std::string_view kAppVersion = "0.16.0";

struct HealthInfo {
  bool ok = true;
  std::string backend;
  std::string version;
  std::string target;
  static constexpr std::string_view record_name = "HealthInfo";
  static auto fields() {
    using records::field;
    return std::tuple{field("ok", &HealthInfo::ok), field("backend", &HealthInfo::backend),
                      field("version", &HealthInfo::version), field("target", &HealthInfo::target)};
  }
};

HealthInfo health();
std::string get_platform_id();

void register_system_commands(shell::Dispatcher& d);

}  // namespace kw::commands
