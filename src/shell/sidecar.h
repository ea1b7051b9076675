// The companion backend `torva-backend`, started beside the program.
//
// Invariants:
//  1. SidecarState is registered once per run, holding the child after a
//     successful start and nothing after a failed one; a failed start is only
//     logged, the program runs on without it.
//  2. The backend's output is never read: its streams are the null device.
//  3. Every exit that passes through a host's exit path (window closed, end
//     of headless input, an exit request, SIGINT or SIGTERM) kills it once;
//     the first stop empties the state, later ones find nothing.
//  4. The program binds the backend's listening socket and hands it over
//     (descriptor 3, named by TORVA_LISTEN_FD): on port 3001, or the port
//     TORVA_BACKEND_PORT names (0: any free one), else, when that port is
//     taken, on any free port. So each program's pages reach the backend it
//     started, whose address backend_base() answers, and never one that
//     something else runs on that port.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "http/page_origins.h"
#include "platform/process.h"
#include "shell/app_handle.h"

namespace kw::shell {

inline constexpr const char* kSidecarName = "torva-backend";
inline constexpr int kSidecarPort = 3001;
inline constexpr const char* kSidecarPortVariable = "TORVA_BACKEND_PORT";
inline constexpr std::string_view kNoSidecar = "配套后端 torva-backend 未能启动";

struct SidecarState {
  Guarded<std::optional<platform::ChildProcess>> child;
  // The started backend's address, "http://127.0.0.1:<port>"; empty when
  // none was started. Set before the state is registered, never changed after.
  std::string base;
};

// Starts the executable named kSidecarName in `exe_dir` with
// TORVA_DATA_ROOT = <data root>/backend-data, PORT = the port bound (see 4),
// TORVA_LISTEN_FD = "3" and
// TORVA_PAGE_ORIGINS = the origins of this program's pages beside the
// window's (serve mode's page), and registers SidecarState; then the local
// platform server beside it (shell/platform_server.h), told the same pages.
// The host that serves a page binds it first, so its origin is known here.
void start_sidecar(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages);
// The same beside the running executable.
void start_sidecar(AppHandle& app, const http::PageOrigins& pages);

// The address the program's pages reach the backend at; kNoSidecar when
// none was started.
Result<std::string, std::string> backend_base(const AppHandle& app);

// The exit path's part: takes the child out of SidecarState and kills it,
// and stops the platform server this program started.
void stop_sidecar(AppHandle& app);

}  // namespace kw::shell
