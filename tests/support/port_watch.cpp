// Watches the program's default ports for a whole CTest run, so that a test
// whose program listens on one of them fails the run: a person's own program
// or a second run on the same machine would meet it there.
//
//   port_watch start <state folder> <port>...
//   port_watch end <state folder>
//
// CTest runs `start` as the setup and `end` as the cleanup of a fixture that
// every test requires, so CTest is the parent of both, and its pid names the
// run's files in the state folder (two runs never share them).
//
// `start` notes what already listens on the ports, leaves a watcher behind
// and returns once that watcher has made its first look. The watcher lists
// the system's listening TCP sockets every few milliseconds until `end` asks
// it to stop or CTest is gone, and notes each new listener on a watched port
// with the processes it descends from.
//
// `end` fails when a listener descends from this run's CTest, naming it and
// the test program above it. A listener of any other program is only shown.
// A port already taken when the run started is said to be so, and the run
// ends as skipped (exit 77) unless it found a listener of its own: its tests'
// programs could not have listened there, so the run could not check them.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkipped = 77;
constexpr auto kPollEvery = std::chrono::milliseconds(5);
constexpr auto kEndWaitsAtMost = std::chrono::seconds(30);

struct Listener {
  int port = 0;
  unsigned inode = 0;
};

// Every listening TCP socket of this network namespace, IPv4 and IPv6; the
// kernel only walks its table of listeners for this.
std::optional<std::vector<Listener>> listening_sockets(std::string& error) {
  std::vector<Listener> found;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    kw::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) {
      error = std::string("cannot open a sock_diag socket: ") + std::strerror(errno);
      return std::nullopt;
    }
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN;
    if (::send(fd.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
      error = std::string("cannot ask for the listening sockets: ") + std::strerror(errno);
      return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = std::string("cannot read the listening sockets: ") + std::strerror(errno);
        return std::nullopt;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          error = "the kernel refused to list the listening sockets";
          return std::nullopt;
        }
        const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        found.push_back({ntohs(message->id.idiag_sport), message->idiag_inode});
      }
    }
  }
  return found;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pid whose open files hold socket `inode`, if this user may see it.
std::optional<pid_t> owner_of(unsigned inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == wanted) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(after_name + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// The start time of a process, which tells it apart from a later one that
// was given the same pid.
std::string start_time_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return {};
  std::istringstream fields(stat.substr(after_name + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

std::string command_line_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (text.size() > 240) text = text.substr(0, 240) + "...";
  return text.empty() ? "(ended)" : text;
}

struct Owner {
  bool of_this_run = false;
  std::string description;
};

std::string name_of(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Who holds socket `inode`: for a program of this run, the process and
// those it descends from up to the run's CTest (the test program among
// them); for any other, only its pid and name, since its command line is
// none of this run's business.
Owner describe_owner(unsigned inode, pid_t ctest) {
  auto pid = owner_of(inode);
  if (!pid) return {false, "a process this user cannot see, or one that already ended"};
  std::string chain = "pid " + std::to_string(*pid) + " `" + command_line_of(*pid) + "`";
  for (auto up = parent_of(*pid); up && *up > 1; up = parent_of(*up)) {
    if (*up == ctest) return {true, chain};
    chain += "\n    started by pid " + std::to_string(*up) + " `" + command_line_of(*up) + "`";
  }
  return {false, "pid " + std::to_string(*pid) + " (" + name_of(*pid) + "), not a program of this run"};
}

struct RunFiles {
  fs::path start, found, stop, done;
  RunFiles(const fs::path& folder, pid_t ctest) {
    std::string base = std::to_string(ctest);
    start = folder / (base + ".start");
    found = folder / (base + ".found");
    stop = folder / (base + ".stop");
    done = folder / (base + ".done");
  }
  void remove_all() const {
    std::error_code ec;
    for (const auto& f : {start, found, stop, done}) fs::remove(f, ec);
  }
};

void append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app);
  out << line << '\n';
}

bool watched(const std::vector<int>& ports, int port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// The watcher's loop: notes each new listener on a watched port in the
// found file ("ours" or "other", a tab, the description with its line feeds
// as "\n"), until the stop file appears or CTest is gone; a watch that could
// not go on is noted as "broken".
void watch(const RunFiles& files, const std::vector<int>& ports, pid_t ctest, std::set<unsigned> seen, int ready) {
  const std::string ctest_started = start_time_of(ctest);
  auto next_liveness_look = std::chrono::steady_clock::now();
  bool first = true;
  while (!fs::exists(files.stop)) {
    std::string error;
    auto listeners = listening_sockets(error);
    if (!listeners) {
      append_line(files.found, "broken\tthe watch stopped early: " + error);
      break;
    }
    for (const Listener& l : *listeners) {
      if (!watched(ports, l.port) || !seen.insert(l.inode).second) continue;
      Owner owner = describe_owner(l.inode, ctest);
      std::string text = "port " + std::to_string(l.port) + " was listened on by " + owner.description;
      std::string escaped;
      for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      append_line(files.found, std::string(owner.of_this_run ? "ours" : "other") + "\t" + escaped);
    }
    if (first) {
      (void)kw::write_all(ready, "1");
      ::close(ready);
      first = false;
    }
    if (std::chrono::steady_clock::now() >= next_liveness_look) {
      if (start_time_of(ctest) != ctest_started) break;
      next_liveness_look = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  append_line(files.done, "done");
}

int start_watch(const fs::path& folder, const std::vector<int>& ports) {
  const pid_t ctest = ::getppid();
  std::error_code ec;
  fs::create_directories(folder, ec);
  RunFiles files(folder, ctest);
  files.remove_all();
  std::string error;
  auto listeners = listening_sockets(error);
  if (!listeners) {
    std::cerr << "port watch: " << error << "\n";
    return 1;
  }
  std::set<unsigned> seen;
  std::string taken;
  for (const Listener& l : *listeners) {
    if (!watched(ports, l.port) || !seen.insert(l.inode).second) continue;
    taken += "port " + std::to_string(l.port) + " was already taken when this run started, by " +
             describe_owner(l.inode, ctest).description +
             "\n  so this run cannot see whether a test's program would have listened there.\n";
  }
  { std::ofstream(files.start) << taken; }
  // Without a watcher no done file ever comes: the start file goes, so that
  // the end skips its check rather than wait for one and blame the watch.
  auto no_watcher = [&files](const char* step, int error) {
    std::error_code ignored;
    fs::remove(files.start, ignored);
    std::cerr << "port watch: " << step << " failed: " << std::strerror(error) << "\n";
    return 1;
  };
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return no_watcher("pipe2", errno);
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return no_watcher("fork", error);
  }
  if (middle == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing CTest handed over stays open here: it would wait for the end
    // of a test's output while the watcher lives on.
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::dup2(ready[1], 3);
    ::close_range(4, ~0u, 0);
    watch(files, ports, ctest, seen, 3);
    std::exit(0);
  }
  ::close(ready[1]);
  ::waitpid(middle, nullptr, 0);
  char byte = 0;
  bool watching = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!watching) {
    std::cerr << "port watch: the watcher did not start\n";
    return 1;
  }
  std::cout << "watching ports";
  for (int p : ports) std::cout << ' ' << p;
  std::cout << " for the programs of this run (CTest pid " << ctest << ")\n" << taken;
  return 0;
}

int end_watch(const fs::path& folder) {
  const pid_t ctest = ::getppid();
  RunFiles files(folder, ctest);
  if (!fs::exists(files.start)) {
    // Its start failed (and failed the run itself), or `ctest --repeat` ends
    // the fixture again after its first round ended the watch.
    std::cout << "port watch: no watch is running for this run (CTest pid " << ctest << "); nothing checked\n";
    return kSkipped;
  }
  { std::ofstream(files.stop) << "stop\n"; }
  auto deadline = std::chrono::steady_clock::now() + kEndWaitsAtMost;
  while (!fs::exists(files.done) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool finished = fs::exists(files.done);
  std::string taken = read_text(files.start);
  std::istringstream found(read_text(files.found));
  files.remove_all();
  std::string ours, others, broken;
  for (std::string line; std::getline(found, line);) {
    auto tab = line.find('\t');
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\n") == 0) text += '\n', ++i;
      else text += line[i];
    }
    std::string& kind = line.starts_with("ours\t") ? ours : line.starts_with("broken\t") ? broken : others;
    kind += "  " + text + "\n";
  }
  if (!others.empty()) std::cout << "listeners outside this run, not counted:\n" << others;
  if (!finished) {
    std::cerr << "port watch: the watcher did not end within " << kEndWaitsAtMost.count() << " s\n";
    return 1;
  }
  if (!broken.empty()) {
    std::cout << "FAILED: the ports were not watched to the end of the run:\n" << broken;
    return 1;
  }
  if (!ours.empty()) {
    std::cout << "FAILED: a program started by a test listened on a default port; give it the environment of "
                 "tests/support/program_environment.h:\n"
              << ours;
    return 1;
  }
  if (!taken.empty()) {
    std::cout << "SKIPPED: " << taken;
    return kSkipped;
  }
  std::cout << "no program of this run listened on a watched port\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "start") {
    std::vector<int> ports;
    for (size_t i = 2; i < args.size(); ++i) ports.push_back(std::stoi(args[i]));
    return start_watch(args[1], ports);
  }
  if (args.size() == 2 && args[0] == "end") return end_watch(args[1]);
  std::cerr << "usage: port_watch start <state folder> <port>... | port_watch end <state folder>\n";
  return 2;
}
