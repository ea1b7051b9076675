#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace kw::platform {

namespace {

std::string system_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// argv/envp arrays that stay valid for the duration of a spawn.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

CStrings build_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return CStrings(std::move(argv));
}

CStrings build_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && extra.count(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return CStrings(std::move(env));
}

// Spawn attributes that give the child null streams and default signals,
// whatever the program has set for itself.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void new_session() { flags_ |= POSIX_SPAWN_SETSID; }
  int spawn(pid_t* pid, const std::string& path, char* const* argv, char* const* envp) {
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags_));
    return posix_spawn(pid, path.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int flags_ = 0;
};

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot locate the executable: " + ec.message());
  return exe;
}

Result<std::filesystem::path, std::string> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

Result<void, std::string> spawn_windows_console(const std::filesystem::path& program, const std::vector<std::string>&) {
  return err(program.string() + ": not supported on this platform (Windows only)");
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)kill();
}

Result<void, std::string> ChildProcess::kill() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return err(std::string("no such process"));
  if (::kill(pid, SIGKILL) != 0) {
    int code = errno;
    reap(pid);
    return err(system_text(code));
  }
  reap(pid);
  return {};
}

Result<ChildProcess, std::string> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extra_env) {
  auto argv = build_argv(program, args);
  auto envp = build_env(extra_env);
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = setup.spawn(&pid, program.string(), argv.get(), envp.get());
  if (rc != 0) return err(system_text(rc));
  return ChildProcess(pid);
}

// Double fork: the intermediate child starts a session of its own, forks the
// real process and exits at once, so the started process is never the
// program's child and nothing is left to reap. Between fork and exec only
// async-signal-safe calls are made. The grandchild reports a failed exec
// through a close-on-exec pipe; end of file on it means the exec succeeded.
Result<void, std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto argv = build_argv(program, args);
  auto envp = build_env({});
  std::string path = program.string();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err(system_text(errno));
  pid_t middle = fork();
  if (middle < 0) {
    int code = errno;
    close(fds[0]);
    close(fds[1]);
    return err(system_text(code));
  }
  if (middle == 0) {
    close(fds[0]);
    setsid();
    pid_t pid = fork();
    if (pid > 0) _exit(0);
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(null_fd, fd);
      if (null_fd > 2) close(null_fd);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv.get(), envp.get());
    }
    int code = errno;
    (void)!write(fds[1], &code, sizeof code);
    _exit(127);
  }
  close(fds[1]);
  int code = 0;
  ssize_t n;
  do {
    n = read(fds[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  reap(middle);
  if (n == static_cast<ssize_t>(sizeof code)) return err(system_text(code));
  return {};
}

}  // namespace kw::platform
