// The port serve mode listens on when none is asked for. The page's web
// storage belongs to its origin, and the origin holds the port: a new port
// each run would leave the AI setup and every conversation behind in the
// old origin. So the port used last is kept in the data folder and taken
// again when it is free.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace kw::shell {

inline constexpr const char* kServePortFile = "serve-port";

// The port kept in `data_root`, when its file holds one (1 to 65535).
std::optional<int> kept_serve_port(const std::filesystem::path& data_root);

// Keeps `port` for the next run, replacing the file whole.
std::error_code keep_serve_port(const std::filesystem::path& data_root, int port);

}  // namespace kw::shell
