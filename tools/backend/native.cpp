/*
 * Sets up the native library for the backend and runs its commands by name. open() builds the
 * handle, fills the command table, registers both states, then switches to the browser profile;
 * the first failure returns its text and no object. call() sends a command through the dispatcher
 * and blocks until its responder is answered.
 */
#include "native.h"

#include <cstdlib>

#include "commands/registry.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "index/profiles.h"

namespace kw::backend {

Result<std::unique_ptr<Native>, std::string> Native::open(const std::filesystem::path& data_root) {
  std::unique_ptr<Native> n(new Native());
  // Events are dropped here, and an exit request ends the process at once, without destructors or
  // atexit handlers.
  n->app_ = std::make_unique<shell::AppHandle>(shell::HostHooks{
      .emit = [](std::string_view, std::string) {},
      .exit = [](int code) { std::_Exit(code); },
      .data_root = [data_root]() -> Result<std::filesystem::path, std::string> { return data_root; }});
  commands::register_all_commands(n->dispatcher_);
  n->app_->manage(std::make_unique<ProfileState>());
  auto memory = db::open_memory_database();
  if (!memory) return err(memory.error().text());
  auto state = std::make_unique<AppState>();
  if (auto lock = state->db.lock()) **lock = std::move(memory).value();
  n->app_->manage(std::move(state));
  // Both states must be managed by now: the look-ups here and in state() are dereferenced
  // unchecked.
  auto* profile = n->app_->try_state<ProfileState>();
  auto switched = profiles::switch_data_profile(*n->app_, n->state(), *profile, std::string(kBrowserProfile));
  if (!switched) return err("could not open the browser-mode profile: " + switched.error());
  return n;
}

AppState& Native::state() { return *app_->try_state<AppState>(); }

Result<std::string, std::string> Native::call(std::string_view name, const json::Value& args) {
  shell::AwaitedAnswer answered;
  shell::Call call{std::string(name), args, answered.responder()};
  if (!dispatcher_.invoke(*app_, call)) return err(shell::command_not_found_text(name));
  shell::Answer a = answered.get();
  if (!a.ok) return err(std::move(a.body));
  return std::move(a.body);
}

}  // namespace kw::backend
