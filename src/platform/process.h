// Child processes of the program.
//
// Invariants:
//  1. A child's standard input, output and error are the null device (or a
//     log file it was given): the program never reads a child's output, and
//     a child never writes into the program's own streams. A child inherits
//     no other descriptor, but for one handed to it on purpose (spawn_child's
//     `passed_fd`, its descriptor 3).
//  2. A ChildProcess that is still owned when it goes away is killed and
//     reaped, so no child outlives the handle that started it by accident.
//  3. A detached process is started in a session of its own and is never
//     the program's child, so nothing is left to reap, whenever it ends.
//  4. A captured run (run_captured) is the one exception to 1: its output
//     and error are read together while it runs, so neither pipe can fill
//     and stall the child; it runs in a process group of its own, and at
//     its deadline the whole group is killed and reaped.
//  5. A started child (spawn_child, run_captured) is killed by the system
//     when the thread that started it ends, and so with the program at the
//     latest, however it ends (kill -9 included): nothing the program
//     started runs on without it. Start a child from a thread that lives as
//     long as the child should (the main thread, or one that waits for it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace kw::platform {

// The running executable, and its folder.
Result<std::filesystem::path, std::string> executable_path();
Result<std::filesystem::path, std::string> executable_dir();

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends SIGKILL and reaps the child; the error text of the kill.
  Result<void, std::string> kill();

 private:
  pid_t pid_ = -1;
};

// Starts `program` with `args` (not counting argv[0]) and the program's own
// environment with `extra_env` set on top; no arguments are interpreted by a
// shell. A `log_file` receives the child's output and error (appended, mode
// 0600) in place of the null device. A `passed_fd` (a listening socket) is
// the child's descriptor 3. The error is the system's text.
Result<ChildProcess, std::string> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extra_env,
                                              const std::filesystem::path& log_file = {}, int passed_fd = -1);

// Starts a Windows console program (cmd.exe, PowerShell) without a console
// window. Windows only: here it always answers that it is not supported.
Result<void, std::string> spawn_windows_console(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// Whether spawn_windows_console can start `program` here: its refusal, asked
// before anything is prepared for the program.
Result<void, std::string> windows_console_available(const std::filesystem::path& program);

// Starts `program` detached (setsid, null streams) and does not wait for it.
// Errors: the system's text of a failed start (missing or not executable).
Result<void, std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

struct CapturedRun {
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error, bytes as written
  // The exit status; 128 + the signal number when a signal ended it.
  int32_t exit_code = 0;
};

struct CaptureFailure {
  bool timed_out = false;  // false: the process could not be started
  std::string text;        // the system's text, or the time-out's
};

// Starts `program` like spawn_child, with an empty standard input, reads
// its output and error to the end and waits for it, at most `timeout`.
Result<CapturedRun, CaptureFailure> run_captured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& extra_env,
                                                 std::chrono::milliseconds timeout);

}  // namespace kw::platform
