// The port an earlier version of serve mode kept in the data folder so that
// the page's web storage, which belongs to its origin, stayed with it. The
// page keeps nothing in the browser any more, so each run takes a fresh
// port; the kept one is served at once more, while it names a port, so that
// the page there can carry what that origin's storage holds into the
// program's store, and is then forgotten.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace kw::shell {

inline constexpr const char* kServePortFile = "serve-port";

// The port kept in `data_root`, when its file holds one (1 to 65535).
std::optional<int> kept_serve_port(const std::filesystem::path& data_root);

// Removes the kept port when it is still `port`; a missing file is no error.
std::error_code forget_serve_port(const std::filesystem::path& data_root, int port);

}  // namespace kw::shell
