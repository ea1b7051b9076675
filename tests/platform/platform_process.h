// Runs the real kestrelwin-platform on a free loopback port for a test and
// talks to it with an HTTP client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/program_environment.h"

namespace kw::test {

// The run's secret a test's server is started with, as the program hands
// its own to the server it starts (KESTRELWIN_PLATFORM_SECRET).
inline constexpr const char* kPlatformSecret = "5a112fa5710da4218353a9ab90abb72c7379a9ad50ebf622b9cb4f0dfda5a29d";
inline constexpr const char* kPlatformSecretHeader = "X-Kestrelwin-Secret";

// Owns one server process. The constructor blocks until the server prints its first line and takes
// the port from it; a port above 0 is the sign that it started, and 0 means that some step failed.
// Destroying the object ends the server, so a test restarts one by destroying it and building
// another on the same folder.
class PlatformProcess {
 public:
  PlatformProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{KW_PLATFORM_BIN, "--port", "0", "--data-dir", data_dir.string(), "--test-hooks"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    // The close-on-exec flag keeps both pipe ends out of the child and out of others spawned
    // meanwhile. The copy made onto descriptor 1 loses the flag, so the child keeps just its
    // standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Opened for appending, so servers that follow or run beside each other under one parent
    // folder add to the same file.
    posix_spawn_file_actions_addopen(&actions, 2, (data_dir.parent_path() / "platform-stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must therefore stay unchanged until the
    // spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child opens its stderr file during the spawn, so the folder has to exist by then.
    std::filesystem::create_directories(data_dir.parent_path());
    std::vector<std::string> env =
        kw::testing::inherited_program_environment({std::string("KESTRELWIN_PLATFORM_SECRET=") + kPlatformSecret});
    std::vector<char*> envp = kw::testing::environment_block(env);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading starts. A read reports the end only when no
    // writer is left, so a child that died silently would otherwise leave the loop waiting
    // forever.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    constexpr std::string_view kPrefix = "listening http://127.0.0.1:";
    if (std::string_view(line).starts_with(kPrefix)) port_ = std::stoi(line.substr(kPrefix.size()));
  }
  ~PlatformProcess() {
    // The guard matters beyond a failed start: kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the exit itself, not just the signal, so that a test can open the database or
      // start the next server on the folder right afterwards.
      waitpid(pid_, &status, 0);
    }
  }
  // Two copies would signal and wait for the same process.
  PlatformProcess(const PlatformProcess&) = delete;
  PlatformProcess& operator=(const PlatformProcess&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The Origin the program's window sends: routes that only its pages may
// call (the captcha) need it.
inline httplib::Headers from_window_page() { return {{"Origin", "kestrel://localhost"}}; }

// One answer, with its code, msg and data members read leniently: a missing member or one of the
// wrong kind gives -1, an empty string or a null value, so a test fails on a comparison and not on
// a bad access. Status 0 means that no answer arrived.
struct Reply {
  int status = 0;
  json::Value body;  // null when the body is not JSON
  std::string text;

  int code() const {
    const json::Value* c = body.get("code");
    return c && c->is_integer() ? static_cast<int>(c->as_int()) : -1;
  }
  std::string msg() const {
    const json::Value* m = body.get("msg");
    return m && m->is_string() ? m->as_string() : "";
  }
  const json::Value& data() const {
    // Static, because the function returns a reference that must outlive the call.
    static const json::Value none;
    const json::Value* d = body.get("data");
    return d ? *d : none;
  }
  std::string text_at(std::string_view key) const {
    const json::Value* v = data().get(key);
    return v && v->is_string() ? v->as_string() : "";
  }
  int64_t int_at(std::string_view key) const {
    const json::Value* v = data().get(key);
    return v && v->type() == json::Type::Int ? v->as_int() : -1;
  }
};

// Sends the run's secret with every request, as the program and its pages
// do, unless told `secret` (empty: none).
class PlatformClient {
 public:
  explicit PlatformClient(int port, std::string secret = kPlatformSecret)
      : client_("127.0.0.1", port), secret_(std::move(secret)) {
    client_.set_read_timeout(60);
    client_.set_connection_timeout(5);
    client_.set_keep_alive(true);
  }

  // An empty token adds no Authorization header, which leaves a caller free to pass its own form
  // of that header.
  Reply get(const std::string& path, const std::string& token = "", httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return wrap(client_.Get(path, with_secret(std::move(headers))));
  }
  Reply post(const std::string& path, const std::string& body, const std::string& token = "",
             httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return wrap(client_.Post(path, with_secret(std::move(headers)), body, "application/json"));
  }
  // A string literal converts to std::string as well as to json::Value, so without this overload
  // such a call would be ambiguous.
  Reply post(const std::string& path, const char* body, const std::string& token = "", httplib::Headers headers = {}) {
    return post(path, std::string(body), token, std::move(headers));
  }
  Reply post(const std::string& path, const json::Value& body, const std::string& token = "",
             httplib::Headers headers = {}) {
    return post(path, json::to_text(body), token, std::move(headers));
  }

 private:
  httplib::Headers with_secret(httplib::Headers headers) const {
    // A secret header that the caller has set wins over the client's own.
    if (!secret_.empty() && !headers.count(kPlatformSecretHeader)) headers.emplace(kPlatformSecretHeader, secret_);
    return headers;
  }
  static Reply wrap(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    auto parsed = json::parse(r->body);
    // Event streams are not JSON, so their body stays null and tests read them from text.
    if (parsed) out.body = std::move(*parsed);
    return out;
  }
  httplib::Client client_;
  std::string secret_;
};

inline json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return json::Value(std::move(o));
}

// The value after the last line of an outbox file (the platform server's
// stand-in for SMS and captcha delivery) whose first column is `key`.
inline std::string outbox_value(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line, found;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // The whole first column must match, and a later match replaces an earlier one, so the newest
    // delivery wins. A missing file or key gives an empty string.
    if (tab != std::string::npos && line.substr(0, tab) == key) found = line.substr(tab + 1);
  }
  return found;
}

}  // namespace kw::test
