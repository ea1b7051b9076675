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
//  5. Each run makes a secret of its own and hands it to the backend in its
//     environment (readable by this account only, never on a command line
//     or in a logged address) and to the program's pages with the address;
//     the backend answers nothing that does not carry it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "http/page_origins.h"
#include "platform/process.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::shell {

inline constexpr const char* kSidecarName = "torva-backend";
inline constexpr int kSidecarPort = 3001;
inline constexpr const char* kSidecarPortVariable = "TORVA_BACKEND_PORT";
inline constexpr std::string_view kNoSidecar = "配套后端 torva-backend 未能启动";

// Where the program's pages reach the backend, and the secret each of
// their requests carries (in the header http::kBackendSecretHeader).
struct BackendAddress {
  std::string base;  // "http://127.0.0.1:<port>"
  std::string secret;

  static constexpr std::string_view record_name = "BackendAddress";
  static auto fields() {
    using records::field;
    return std::tuple{field("base", &BackendAddress::base), field("secret", &BackendAddress::secret)};
  }
};

struct SidecarState {
  Guarded<std::optional<platform::ChildProcess>> child;
  // The started backend's address (base empty when none was started). Set
  // before the state is registered, never changed after.
  BackendAddress address;
};

// Starts the executable named kSidecarName in `exe_dir` with
// TORVA_DATA_ROOT = <data root>/backend-data, PORT = the port bound (see 4),
// TORVA_LISTEN_FD = "3", TORVA_BACKEND_SECRET = this run's secret (see 5) and
// TORVA_PAGE_ORIGINS = the origins of this program's pages beside the
// window's (serve mode's page), and registers SidecarState; before it the
// local platform server (shell/platform_server.h), told the same pages, whose
// address and secret the backend is given (TORVA_PLATFORM_BASE,
// TORVA_PLATFORM_SECRET) for its requests to hosted models there.
// The host that serves a page binds it first, so its origin is known here.
void start_sidecar(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages);
// The same beside the running executable.
void start_sidecar(AppHandle& app, const http::PageOrigins& pages);

// The address the program's pages reach the backend at, with the secret
// their requests carry; kNoSidecar when none was started.
Result<BackendAddress, std::string> backend_base(const AppHandle& app);

// The exit path's part: takes the child out of SidecarState and kills it,
// and stops the platform server this program started.
void stop_sidecar(AppHandle& app);

}  // namespace kw::shell
