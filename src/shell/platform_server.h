// The local platform server `kestrelwin-platform`, started beside the
// companion backend.
//
// Invariants:
//  1. The base address comes from KESTRELWIN_PLATFORM_BASE, else
//     "http://127.0.0.1:3002". Only a loopback base (127.0.0.1 or localhost
//     with a port) is served by a server of our own; any other base points
//     elsewhere and nothing is started.
//  2. When a platform server already answers on that port (a second program
//     start, or a test's own server), it is used and not started again; the
//     program that did not start it never stops it.
//  3. A started server keeps its data in the data root's `platform-data`,
//     its streams are the null device, and it is killed on the exit path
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
