// An application with the start-up hook run on a temporary data root, and
// a way to call its commands as the page does (waiting for async answers).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "support/temp_dir.h"

namespace kw::testing {

class ProfileHarness {
 public:
  ProfileHarness() {
    commands::register_all_commands(dispatcher_);
    auto prepared = startup::prepare_app(app);
    ready = prepared.ok();
  }

  std::filesystem::path root() const { return tmp.path() / "com.torva.explorer"; }

  // "ok <json>" or "err <text>".
  std::string call(const std::string& name, std::string_view args_json = "{}") {
    std::unique_lock l(mutex_);
    size_t before = answers_.size();
    l.unlock();
    shell::Call c{name, *json::parse(args_json), shell::Responder([this](shell::Answer a) {
                    std::lock_guard g(mutex_);
                    answers_.push_back(std::move(a));
                    cv_.notify_all();
                  })};
    if (!dispatcher_.invoke(app, c)) c.responder.fail(shell::command_not_found_text(c.name));
    l.lock();
    cv_.wait(l, [&] { return answers_.size() > before; });
    const auto& a = answers_.back();
    return (a.ok ? "ok " : "err ") + a.body;
  }

  TempDir tmp;
  shell::AppHandle app{shell::HostHooks{
      .emit = nullptr, .exit = nullptr, .data_root = [this]() -> Result<std::filesystem::path, std::string> {
        return root();
      }}};
  bool ready = false;

 private:
  shell::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::Answer> answers_;
};

}  // namespace kw::testing
