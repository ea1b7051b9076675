// The local platform server `kestrelwin-platform`, started beside the
// companion backend.
//
// Invariants:
//  1. The base address comes from KESTRELWIN_PLATFORM_BASE, else
//     "http://127.0.0.1:3002". Only a loopback base (127.0.0.1 or localhost
//     with a port) is served by a server of our own; any other base points
//     elsewhere and nothing is started.
//  2. A server already on that port is used (not started again, never
//     stopped by this program) only when it proves that it serves this data
//     root's `platform-data` (http/instance_key.h). Anything else on the port
//     is named in the log, and our own server is started on a free port,
//     which platform_base() then answers, so no stranger is sent a password.
//  3. A started server keeps its data in the data root's `platform-data`
//     (mode 0700), writes its output to `platform-data/platform.log`, ends
//     with this process (a kill -9 included) and is killed on the exit path
//     together with the backend. A failed start is only logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "platform/process.h"
#include "shell/app_handle.h"

namespace kw::shell {

inline constexpr const char* kPlatformServerName = "kestrelwin-platform";
inline constexpr const char* kPlatformBaseVariable = "KESTRELWIN_PLATFORM_BASE";
inline constexpr const char* kDefaultPlatformBase = "http://127.0.0.1:3002";

struct PlatformServerState {
  Guarded<std::optional<platform::ChildProcess>> child;
};

// The platform base address every caller uses: the setting, else the default.
std::string platform_base();

// The loopback port a base address names, if it is one we serve ourselves.
std::optional<int> local_platform_port(std::string_view base);

void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir);
void stop_platform_server(AppHandle& app);

}  // namespace kw::shell
