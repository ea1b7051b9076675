// Runs a program or a function in a child process with pipes on its
// standard streams, for tests of process exits and of the headless host.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/program_environment.h"

namespace kw::testing {

class Child {
 public:
  // Runs `body` in a forked child whose stdin, stdout and stderr are pipes.
  explicit Child(const std::function<void()>& body) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      body();
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Runs a program in the environment of support/program_environment.h
  // with the given "NAME=value" entries.
  // Everything execve takes is built here, before the fork: the forked child
  // of a test with threads of its own must not allocate, since another
  // thread may have held the allocator's lock at the fork.
  static std::function<void()> exec(std::vector<std::string> argv, const std::vector<std::string>& env) {
    struct Program {
      std::vector<std::string> argv, env;
      std::vector<char*> argv_block, env_block;
    };
    auto program = std::make_shared<Program>(Program{std::move(argv), program_environment(env), {}, {}});
    for (auto& s : program->argv) program->argv_block.push_back(s.data());
    program->argv_block.push_back(nullptr);
    program->env_block = environment_block(program->env);
    return [program] {
      ::execve(program->argv_block[0], program->argv_block.data(), program->env_block.data());
      ::_exit(127);
    };
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_input();
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0 && !waited_) ::waitpid(pid_, nullptr, 0);
  }

  void write_line(const std::string& line) {
    std::string s = line + "\n";
    (void)!::write(in_, s.data(), s.size());
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // One line of standard output, without its line feed; empty at its end.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Closes stdin, reads stderr to its end and returns the exit code.
  int finish(std::string& stderr_text) {
    close_input();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
};

}  // namespace kw::testing
