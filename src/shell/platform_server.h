// The local platform server `kestrelwin-platform`, started beside the
// companion backend.
//
// Invariants:
//  1. The base address comes from KESTRELWIN_PLATFORM_BASE, else
//     "http://127.0.0.1:3002". Only a loopback base (127.0.0.1 or localhost
//     with a port) is served by a server of our own; any other base points
//     elsewhere and nothing is started.
//  2. Each program serves its pages with a server it started itself. It
//     binds the listening socket before the server runs and hands it over,
//     so the port is known at once and nobody can take it in between: the
//     base port when it is free, else any free loopback port; platform_base()
//     answers "http://127.0.0.1:<port bound>", for a "localhost" base too.
//     When no server could be started for a loopback base, platform_base()
//     answers an error: the page is never sent to whatever listens on the
//     base port. Whatever already listens on the base port (another
//     program's server on the same data folder, a stranger) is never used,
//     so no stranger is sent a password, and no program loses its server
//     when another one ends. Servers on one data folder
//     share its database.
//  3. A started server keeps its data in the data root's `platform-data`
//     (mode 0700), writes its output to `platform-data/platform.log`, ends
//     with this process (a kill -9 included) and is killed on the exit path
//     together with the backend. A failed start is only logged.
//  4. It lets in browser pages of this program only: the window's origin and
//     those it is given (--page-origin).
//  5. Each start makes a secret of its own and hands it to the server in its
//     environment (KESTRELWIN_PLATFORM_SECRET: readable by this account
//     only, never on a command line) and to the program's pages with the
//     address; the server answers nothing that does not carry it, and the
//     program's own requests to it (the version check, the installer
//     download) carry it too. A base elsewhere has no secret.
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

inline constexpr const char* kPlatformServerName = "kestrelwin-platform";
inline constexpr const char* kPlatformBaseVariable = "KESTRELWIN_PLATFORM_BASE";
inline constexpr const char* kDefaultPlatformBase = "http://127.0.0.1:3002";

inline constexpr std::string_view kNoPlatformServer = "本地平台服务 kestrelwin-platform 未能启动";

// Where the program's pages reach the platform server, and the secret each
// of their requests carries (in the header http::kPlatformSecretHeader);
// the secret is empty for a base elsewhere.
struct PlatformAddress {
  std::string base;
  std::string secret;

  static constexpr std::string_view record_name = "PlatformAddress";
  static auto fields() {
    using records::field;
    return std::tuple{field("base", &PlatformAddress::base), field("secret", &PlatformAddress::secret)};
  }
};

struct PlatformServerState {
  Guarded<std::optional<platform::ChildProcess>> child;
  // What the pages are given: the configured base when it is elsewhere, else
  // the base of the server this program started (base empty when none was).
  // Set before the state is registered, never changed after.
  PlatformAddress address;
};

// The platform base address setting, else the default.
std::string configured_platform_base();

// The base the program's pages use: the one the started server answers on
// (or the configured one elsewhere), with the server's secret;
// kNoPlatformServer when there is none.
Result<PlatformAddress, std::string> platform_base(const AppHandle& app);

// The header line "X-Kestrelwin-Secret: <secret>" for a request of the
// program's own to `url`, when it goes to the server the program started;
// empty otherwise.
std::string platform_secret_header(const AppHandle& app, std::string_view url);

// The loopback port a base address names, if it is one we serve ourselves.
std::optional<int> local_platform_port(std::string_view base);

// `pages`: the program's page origins the server lets in beside the window's.
void start_platform_server(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages);
void stop_platform_server(AppHandle& app);

}  // namespace kw::shell
