// kestrelwin-platform: the local platform server.
//
//   kestrelwin-platform (--port N | --listen-fd FD) --data-dir DIR [--test-hooks]
//                       [--releases-dir DIR] [--ai-upstream URL --ai-key-file FILE]
//                       [--parent-pid PID] [--page-origin ORIGIN]...
//   kestrelwin-platform add-voucher CODE TOKENS --data-dir DIR
//
// Prints "listening http://127.0.0.1:<port>" once it accepts connections.
// With --listen-fd it serves a socket its starter bound and listens on, so
// that the starter knows the port before this program runs and nobody can
// take the port in between.
// With --parent-pid (the program that starts it beside itself passes its
// own) it ends with that process, so a program killed without its exit path
// leaves no server holding the port.
// A browser page may call it only from the window's origin or one named
// with --page-origin (serve mode's page, named by the program that serves it).
// KESTRELWIN_PLATFORM_SECRET in its environment (required to serve) is this
// run's secret: a request without it in the X-Kestrelwin-Secret header is
// refused (401) whatever its Origin. The starter makes it afresh each run
// and hands it to its own pages only; it never goes on a command line.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "api.h"
#include "http/signal_stop.h"
#include "server.h"

namespace {

using kw::platform_server::Options;

constexpr const char* kUsage =
    "usage: kestrelwin-platform (--port N | --listen-fd FD) --data-dir DIR [--test-hooks]\n"
    "                           [--releases-dir DIR] [--ai-upstream URL --ai-key-file FILE]\n"
    "                           [--parent-pid PID] [--page-origin ORIGIN]...\n"
    "       kestrelwin-platform add-voucher CODE TOKENS --data-dir DIR\n"
    "       kestrelwin-platform --help\n";

int fail(const std::string& text) {
  std::fprintf(stderr, "kestrelwin-platform: %s\n", text.c_str());
  return 2;
}

bool parse_number(const std::string& text, int64_t& out, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(text);
  return out >= low && out <= high;
}

struct Parsed {
  Options options;
  std::vector<std::string> positional;
  bool port_given = false;
  std::string key_file;
  int64_t access_ttl = 0;
  int64_t parent_pid = 0;
  bool help = false;
};

kw::Result<Parsed, std::string> parse(int argc, char** argv) {
  Parsed p;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> kw::Result<std::string, std::string> {
      if (i + 1 >= argc) return kw::err(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--test-hooks") {
      p.options.test_hooks = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      return p;
    }
    if (!arg.starts_with("--")) {
      p.positional.push_back(arg);
      continue;
    }
    auto v = value();
    if (!v) return kw::err(v.error());
    int64_t number = 0;
    if (arg == "--port") {
      if (!parse_number(*v, number, 0, 65535)) return kw::err("--port needs a number from 0 to 65535");
      p.options.port = static_cast<int>(number);
      p.port_given = true;
    } else if (arg == "--listen-fd") {
      if (!parse_number(*v, number, 3, INT32_MAX)) return kw::err("--listen-fd needs a descriptor from 3 up");
      p.options.listen_fd = static_cast<int>(number);
      p.port_given = true;
    } else if (arg == "--parent-pid") {
      if (!parse_number(*v, number, 1, INT32_MAX)) return kw::err("--parent-pid needs a process id");
      p.parent_pid = number;
    } else if (arg == "--page-origin") {
      p.options.page_origins.add(*v);
    } else if (arg == "--data-dir") {
      p.options.data_dir = *v;
    } else if (arg == "--releases-dir") {
      p.options.releases_dir = std::filesystem::path(*v);
    } else if (arg == "--ai-upstream") {
      if (!v->starts_with("http://") && !v->starts_with("https://")) return kw::err("--ai-upstream needs an http(s) address");
      p.options.ai_upstream = *v;
    } else if (arg == "--ai-key-file") {
      p.key_file = *v;
    } else if (arg == "--access-token-ttl") {
      // Lets tests see sessions expire without waiting hours.
      if (!parse_number(*v, number, 1, 30LL * 24 * 3600)) return kw::err("--access-token-ttl needs seconds");
      p.access_ttl = number;
    } else {
      return kw::err("unknown option " + arg);
    }
  }
  if (p.options.data_dir.empty()) return kw::err("--data-dir is required");
  if (p.access_ttl) {
    if (!p.options.test_hooks) return kw::err("--access-token-ttl is only accepted with --test-hooks");
    p.options.access_ttl = p.options.device_ttl = p.access_ttl;
  }
  if (!p.key_file.empty()) {
    std::ifstream in(p.key_file, std::ios::binary);
    if (!in) return kw::err("cannot read --ai-key-file " + p.key_file);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    p.options.ai_key = kw::platform_server::trim(key);
  }
  return p;
}

int add_voucher(const Parsed& p) {
  int64_t tokens = 0;
  if (p.positional.size() != 3 || !parse_number(p.positional[2], tokens, 1, int64_t{1} << 50)) {
    return fail("add-voucher needs CODE and a positive number of TOKENS");
  }
  auto added = kw::platform_server::add_voucher(p.options.data_dir, p.positional[1], tokens);
  if (!added) return fail(added.error());
  std::printf("voucher added: %lld tokens\n", static_cast<long long>(tokens));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return fail(parsed.error());
  }
  if (parsed->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed->positional.empty()) {
    if (parsed->positional[0] == "add-voucher") return add_voucher(*parsed);
    std::fputs(kUsage, stderr);
    return fail("unknown command " + parsed->positional[0]);
  }
  if (!parsed->port_given) {
    std::fputs(kUsage, stderr);
    return fail("--port or --listen-fd is required");
  }
  if (parsed->parent_pid) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent gone before the death signal was set is seen here.
    if (getppid() != static_cast<pid_t>(parsed->parent_pid)) return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  // A stop that comes before the server exists simply ends the process.
  kw::http::SignalStop signals;

  if (const char* secret = std::getenv("KESTRELWIN_PLATFORM_SECRET"); secret && *secret) {
    parsed->options.secret = secret;
    ::unsetenv("KESTRELWIN_PLATFORM_SECRET");
  } else {
    return fail("KESTRELWIN_PLATFORM_SECRET is not set");
  }
  auto server = kw::platform_server::Server::create(std::move(parsed->options));
  if (!server) return fail(server.error());
  auto port = (*server)->bind();
  if (!port) return fail(port.error());
  // Declared after the server, so it is detached (and a stop in progress has
  // ended) before the server is destroyed.
  auto stop_attached = signals.attach([s = server->get()] { s->stop(); });
  std::thread listener([&] { (*server)->run(); });
  while (!(*server)->http().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::printf("listening http://127.0.0.1:%d\n", *port);
  std::fflush(stdout);
  listener.join();
  return 0;
}
