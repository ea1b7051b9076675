// The application handle: what commands and hooks may ask of the running
// application, whichever host (window, headless, serve) drives it.
//
//  - managed state, registered once by type and looked up by type;
//  - events to every page (the host decides how they travel);
//  - the task runtime for asynchronous commands;
//  - exit requests, and the word to background upkeep that the program is
//    ending.
//
// Thread-safety: states_ is guarded by states_mutex_; a registered state
// lives as long as the handle and is never replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/result.h"
#include "records/kinds.h"

namespace kw::shell {

class TaskRuntime;

struct HostHooks {
  // Sends an event (name, payload JSON text) to every page.
  std::function<void(std::string_view, std::string)> emit;
  // Asks the host to end the program with the code after its exit path.
  std::function<void(int)> exit;
  // The data root; the platform's when not set (tests point it elsewhere).
  std::function<Result<std::filesystem::path, std::string>()> data_root;
};

class AppHandle {
 public:
  explicit AppHandle(HostHooks hooks);
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Registers a state; false when one of the type is already there.
  template <class T>
  bool manage(std::unique_ptr<T> state) {
    std::unique_lock lock(states_mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), nullptr);
    if (!inserted) return false;
    it->second = std::shared_ptr<void>(std::move(state));
    return true;
  }

  template <class T>
  T* try_state() const {
    std::shared_lock lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Emits an event whose payload is any record or value of a known kind.
  template <class T>
  void emit(std::string_view event, const T& payload) {
    emit_json(event, records::to_json_text(payload));
  }
  void emit_json(std::string_view event, std::string payload_json);

  // Runs work on the task runtime's worker threads.
  void spawn(std::function<void()> task);
  // Waits until every spawned task has finished.
  void drain_tasks();

  // Tells background upkeep that the program is ending, so it stops at its
  // next step: a host calls it before drain_tasks at exit, which then waits
  // only for the answers of commands in flight, never for upkeep.
  void begin_ending();
  // Stop is requested on it once begin_ending was called.
  std::stop_token ending() const;

  void request_exit(int code);

  // The data root: the roaming application-data folder joined with the
  // application identifier, or the resolver's error text.
  Result<std::filesystem::path, std::string> data_root() const;

  // Reports a failure that escaped a command or task, as the panic event.
  void report_panic(std::string message, std::string location);

 private:
  HostHooks hooks_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::stop_source ending_;
  mutable std::shared_mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kw::shell
