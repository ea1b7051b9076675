#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"

extern char** environ;

namespace kw::platform {

namespace {

std::string fmt_timeout(std::chrono::milliseconds timeout) {
  return "no answer within " + std::to_string(timeout.count()) + " ms; the process was killed";
}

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
  // Output and error go to these descriptors instead of the null device.
  void capture(int out_fd, int err_fd) {
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
  }
  // The child leads a process group of its own, so it can be killed with
  // everything it started.
  void new_process_group() {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
  }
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

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A started captured child: killed with its group and reaped unless it
// was waited for.
class GroupChild {
 public:
  explicit GroupChild(pid_t pid) : pid_(pid) {}
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() {
    if (pid_ > 0) kill_group();
  }
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(std::exchange(pid_, -1));
  }
  // The exit status once the child has ended; none while it runs.
  std::optional<int> try_wait() {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1000));
}

// Reads both pipes until both reach end of file or the deadline passes;
// false at the deadline.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return false;
    int n = poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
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

Result<void, std::string> windows_console_available(const std::filesystem::path& program) {
  return err(program.string() + ": not supported on this platform (Windows only)");
}

Result<void, std::string> spawn_windows_console(const std::filesystem::path& program, const std::vector<std::string>&) {
  return windows_console_available(program);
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
    return err(os_error_text(code));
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
  if (rc != 0) return err(os_error_text(rc));
  return ChildProcess(pid);
}

Result<CapturedRun, CaptureFailure> run_captured(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& extra_env,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return err(CaptureFailure{false, os_error_text(errno)});
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return err(CaptureFailure{false, os_error_text(errno)});
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto argv = build_argv(program, args);
  auto envp = build_env(extra_env);
  SpawnSetup setup;
  setup.capture(out_write.get(), err_write.get());
  setup.new_process_group();
  pid_t pid = -1;
  int rc = setup.spawn(&pid, program.string(), argv.get(), envp.get());
  if (rc != 0) return err(CaptureFailure{false, os_error_text(rc)});
  GroupChild child(pid);
  (void)out_write.close();
  (void)err_write.close();

  CapturedRun run;
  auto timed_out = [&] {
    child.kill_group();
    return err(CaptureFailure{true, fmt_timeout(timeout)});
  };
  if (!drain(out_read.get(), err_read.get(), run.out, run.err, deadline)) return timed_out();
  while (true) {
    if (auto status = child.try_wait()) {
      run.exit_code = exit_code_of(*status);
      return run;
    }
    if (Clock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  if (pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  pid_t middle = fork();
  if (middle < 0) {
    int code = errno;
    close(fds[0]);
    close(fds[1]);
    return err(os_error_text(code));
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
  if (n == static_cast<ssize_t>(sizeof code)) return err(os_error_text(code));
  return {};
}

}  // namespace kw::platform
