// The native library inside the backend: one application handle over the
// data root given by TORVA_DATA_ROOT, the command table, and the one
// profile that browser mode works in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/app_state.h"
#include "json/value.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::backend {

// Browser mode has no sign-in of its own; its data lives in this profile.
inline constexpr std::string_view kBrowserProfile = "user-browser";

class Native {
 public:
  static Result<std::unique_ptr<Native>, std::string> open(const std::filesystem::path& data_root);

  // Runs a command by name and waits for its answer: the result's JSON
  // text, or the command's error text.
  Result<std::string, std::string> call(std::string_view name, const json::Value& args);

  shell::AppHandle& app() { return *app_; }
  AppState& state();

 private:
  Native() = default;
  std::unique_ptr<shell::AppHandle> app_;
  shell::Dispatcher dispatcher_;
};

}  // namespace kw::backend
