// One of the program's local servers as a child process for the tests and
// the benches: started with arguments and the caller's environment (with the
// free ports of support/program_environment.h) plus its
// own variables, standard output and error in files, the output read for the
// line that names its port, ended with SIGTERM (and reaped) at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/child_stderr.h"
#include "support/program_environment.h"

namespace kw::testing {

class ServerProcess {
 public:
  // `listening` must capture the port as its first group (and may capture
  // more, kept in group()).
  ServerProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                const std::filesystem::path& out, const std::filesystem::path& err, const std::regex& listening,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> text = inherited_program_environment(env);
    std::vector<char*> envp = environment_block(text);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    err_ = err;
    name_ = argv.empty() ? std::string() : std::filesystem::path(argv[0]).filename().string();
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(out);
      std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::smatch m;
      if (std::regex_search(seen, m, listening)) {
        for (const auto& g : m) groups_.push_back(g.str());
        port_ = std::stoi(groups_[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    report_child_end(name_, err_, status);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string group(size_t i) const { return i < groups_.size() ? groups_[i] : std::string(); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_;
  std::string name_;
  int port_ = 0;
  std::vector<std::string> groups_;
};

// A connection to a server on this machine's loopback address; invalid when
// nothing accepts on the port.
inline UniqueFd connect_to_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd(-1);
  return fd;
}

// Sends every byte; false once the peer has gone (no SIGPIPE).
inline bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kw::testing
