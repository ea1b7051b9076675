#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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

// What a started child gets in place of the program's own state.
struct ChildSetup {
  int out_fd = -1;  // standard output; -1: the null device
  int err_fd = -1;  // standard error; -1: the null device
  // A process group of its own, so it can be killed with everything it
  // started.
  bool own_group = false;
  // Killed by the system when the thread that started it ends, which at
  // the latest is when the program ends, however it ends (a kill -9
  // included): nothing the program started runs on without it.
  bool dies_with_parent = true;
  // Handed to the child as its descriptor 3; -1: none.
  int passed_fd = -1;
};

// The descriptors a child is given: 0 to 2, and 3 when one is passed.
constexpr int kPassedFd = 3;

// A descriptor above those a child is given (the same one when it is).
int above_given(int fd) { return fd > kPassedFd ? fd : fcntl(fd, F_DUPFD_CLOEXEC, kPassedFd + 1); }

// Reports a failed step of a child before its exec, and ends it.
[[noreturn]] void fail_child(int report_fd, int code) {
  (void)!write(report_fd, &code, sizeof code);
  _exit(127);
}

// In the child between fork and exec: async-signal-safe calls only. The
// child gets the null device or the given descriptors as its standard
// streams, the passed descriptor as 3, and nothing else of ours (a log
// file, a listening socket, a test runner's output), default signal actions
// and no blocked signal. A failed step writes its error number to
// `report_fd`.
[[noreturn]] void become_child(const ChildSetup& setup, pid_t parent, int report_fd, const char* path,
                               char* const* argv, char* const* envp) {
  report_fd = above_given(report_fd);
  if (report_fd < 0) _exit(127);
  if (setup.dies_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report_fd, errno);
    // A parent that ended before the signal was set sends none.
    if (getppid() != parent) _exit(127);
  }
  if (setup.own_group && setpgid(0, 0) != 0) fail_child(report_fd, errno);
  int null_fd = above_given(open("/dev/null", O_RDWR | O_CLOEXEC));
  int out_fd = above_given(setup.out_fd >= 0 ? setup.out_fd : null_fd);
  int err_fd = above_given(setup.err_fd >= 0 ? setup.err_fd : null_fd);
  int passed_fd = setup.passed_fd >= 0 ? above_given(setup.passed_fd) : kPassedFd;
  if (null_fd < 0 || out_fd < 0 || err_fd < 0 || passed_fd < 0) fail_child(report_fd, errno);
  if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail_child(report_fd, errno);
  if (setup.passed_fd >= 0 && dup2(passed_fd, kPassedFd) < 0) fail_child(report_fd, errno);
  // Close-on-exec rather than closed: the report pipe must stay open to
  // report a failed exec.
  int first_kept = setup.passed_fd >= 0 ? kPassedFd + 1 : kPassedFd;
  if (close_range(static_cast<unsigned>(first_kept), ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_child(report_fd, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path, argv, envp);
  fail_child(report_fd, errno);
}

// Signals stay blocked in the calling thread while it forks: a handler of
// the program (the exit watcher's among them) must never run in a child.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Reads the error number a child reports before its exec; none when the
// pipe reaches its end (the exec succeeded).
std::optional<int> exec_failure(int report_fd) {
  int code = 0;
  ssize_t n;
  do {
    n = read(report_fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) return code;
  return std::nullopt;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the child and returns once it runs the program; the error is the
// error number of the failed step.
Result<pid_t, int> start_process(const ChildSetup& setup, const std::string& path, char* const* argv,
                                 char* const* envp) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err(errno);
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  pid_t parent = getpid();
  pid_t pid;
  int fork_error;
  {
    SignalsBlocked blocked;
    pid = fork();
    if (pid == 0) become_child(setup, parent, report_write.get(), path.c_str(), argv, envp);
    fork_error = errno;
  }
  if (pid < 0) return err(fork_error);
  (void)report_write.close();
  if (auto code = exec_failure(report_read.get())) {
    reap(pid);
    return err(*code);
  }
  return pid;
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
                                              const std::map<std::string, std::string>& extra_env,
                                              const std::filesystem::path& log_file, int passed_fd) {
  auto argv = build_argv(program, args);
  auto envp = build_env(extra_env);
  UniqueFd log(log_file.empty() ? -1
                                : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log_file.empty() && !log.valid()) return err(os_error_text(errno));
  auto pid = start_process({.out_fd = log.get(), .err_fd = log.get(), .passed_fd = passed_fd}, program.string(),
                           argv.get(), envp.get());
  if (!pid) return err(os_error_text(pid.error()));
  return ChildProcess(*pid);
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
  auto pid = start_process({.out_fd = out_write.get(), .err_fd = err_write.get(), .own_group = true},
                           program.string(), argv.get(), envp.get());
  if (!pid) return err(CaptureFailure{false, os_error_text(pid.error())});
  GroupChild child(*pid);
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
// program's child and nothing is left to reap. The real process reports a
// failed exec through the report pipe, which the intermediate child leaves
// open for it.
Result<void, std::string> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto argv = build_argv(program, args);
  auto envp = build_env({});
  std::string path = program.string();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  pid_t middle;
  int fork_error;
  {
    SignalsBlocked blocked;
    middle = fork();
    fork_error = errno;
    if (middle == 0) {
      setsid();
      pid_t pid = fork();
      if (pid == 0) become_child({.dies_with_parent = false}, 0, report_write.get(), path.c_str(), argv.get(), envp.get());
      if (pid < 0) fail_child(report_write.get(), errno);
      _exit(0);
    }
  }
  if (middle < 0) return err(os_error_text(fork_error));
  (void)report_write.close();
  auto failed = exec_failure(report_read.get());
  reap(middle);
  if (failed) return err(os_error_text(*failed));
  return {};
}

}  // namespace kw::platform
