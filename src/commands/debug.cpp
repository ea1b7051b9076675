#include "commands/debug.h"

#include <string>
#include <thread>

#include "commands/updater/updater.h"
#include "common/failure.h"
#include "records/record.h"

namespace kw::commands {

namespace {

struct DebugEcho {
  std::string text;
  static constexpr std::string_view record_name = "DebugEcho";
  static auto fields() { return std::tuple{records::field("text", &DebugEcho::text)}; }
};

}  // namespace

void register_debug_commands(shell::Dispatcher& d) {
  d.add(shell::command(
      "debug_emit_event", shell::Mode::Sync,
      [](shell::AppHandle& app, const std::string& text) { app.emit("kw-debug-echo", DebugEcho{text}); },
      shell::app(), shell::arg<std::string>("text")));
  // Lets a browser test on this machine reach the update dialog's download:
  // the hand-over itself is still refused here.
  d.add(shell::command(
      "debug_claim_installer_types", shell::Mode::Sync,
      [](shell::AppHandle& app, std::vector<std::string> types) -> Result<void, std::string> {
        auto env = std::make_unique<UpdaterEnvironment>(machine_updater_environment());
        env->installer_types = [types] { return types; };
        if (!app.manage(std::move(env))) return err(std::string("the updater's environment is already set"));
        return {};
      },
      shell::app(), shell::arg<std::vector<std::string>>("types")));
  // A failure that no command guard sees: it leaves a thread of its own.
  d.add(shell::command(
      "debug_fail_outside_command", shell::Mode::Sync,
      [](const std::string& text) {
        std::thread([text] { throw Failure(text); }).join();
      },
      shell::arg<std::string>("text")));
}

}  // namespace kw::commands
