// The page's secrets: `secret_set`, `secret_get`, `secret_delete`, backed by
// the protected store of the platform layer (sealed under a keyring key,
// or kept for the session only when no keyring answers).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

Status secret_set(shell::AppHandle& app, const std::string& key, const std::string& value);
Result<std::optional<std::string>, std::string> secret_get(shell::AppHandle& app, const std::string& key);
Status secret_delete(shell::AppHandle& app, const std::string& key);

void register_secret_commands(shell::Dispatcher& d);

}  // namespace kw::commands
