// The real program as `kestrelwin --headless` in a child process: requests
// written to its standard input (waited for or pipelined), answers matched
// by id, standard error kept in a file, and a kill -9 at any moment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/child_stderr.h"
#include "support/program_environment.h"
#include "json/writer.h"

namespace kw::testing {

class HeadlessProcess {
 public:
  // `data_home` becomes XDG_DATA_HOME and HOME; `stderr_file` receives the
  // program's standard error; the environment is that of
  // support/program_environment.h with the "NAME=value" entries of `env`.
  HeadlessProcess(const std::string& exe, const std::filesystem::path& data_home,
                  const std::filesystem::path& stderr_file, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    stderr_file_ = stderr_file;
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text = program_environment_at(data_home, env);
    std::vector<char*> envp = environment_block(env_text);
    std::string program = exe, flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;
  ~HeadlessProcess() {
    close_input();
    if (pid_ > 0 && !waited_) wait();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes one request line without waiting; answers its id.
  int send(const std::string& cmd, const std::string& args_json) {
    int id = ++next_id_;
    send_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
    return id;
  }
  // A program that already ended (killed by a trial, or faulted) makes the
  // write fail: the test then reads its end and standard error, rather than
  // dying of SIGPIPE with nothing said.
  void send_line(const std::string& line) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string s = line + "\n";
    size_t done = 0;
    while (in_ >= 0 && done < s.size()) {
      ssize_t n = ::write(in_, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  // The answer line of `id` (events and other answers are kept), or
  // nothing when the program ends or `timeout` passes first.
  std::optional<json::Value> await(int id, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      keep(*line);
    }
  }

  // Sends and waits; the answer line or nothing.
  std::optional<json::Value> call(const std::string& cmd, const std::string& args_json) {
    return await(send(cmd, args_json));
  }

  // Sends and waits; the answer's text as it came, unparsed (events and
  // other answers are kept, parsed, for await), or nothing. Lets a bench
  // stop its clock when the answer has arrived, before its own parse.
  std::optional<std::string> call_text(const std::string& cmd, const std::string& args_json,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    int id = send(cmd, args_json);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      auto got = json::find_top_level_scalar(*line, "id");
      if (got && got->type() == json::Type::Int && got->as_int() == id) return line;
      keep(*line);
    }
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void kill9() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
    wait();
  }
  // Sends the signal with standard input still open, reads what the
  // program still writes and waits for the exit; answers the exit code.
  int end_by_signal(int signal_number) {
    if (pid_ > 0 && !waited_) ::kill(pid_, signal_number);
    while (read_line(std::chrono::seconds(120))) {
    }
    return wait();
  }
  // Closes standard input and waits for the exit; answers the exit code.
  int finish() {
    close_input();
    while (read_line(std::chrono::seconds(120))) {
    }
    return wait();
  }

 private:
  int wait() {
    if (waited_ || pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    report_child_end("kestrelwin --headless", stderr_file_, status);
    return status_;
  }

  // An answer line kept by its id for await; other lines are dropped.
  void keep(const std::string& line) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) return;
    if (const json::Value* got = v->get("id"); got && got->type() == json::Type::Int) answers_[static_cast<int>(got->as_int())] = *v;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  std::filesystem::path stderr_file_;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
  int status_ = -1;
  int next_id_ = 0;
  std::string buffer_;
  std::map<int, json::Value> answers_;
};

}  // namespace kw::testing
