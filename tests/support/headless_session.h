// One `kestrelwin --headless` process driven as the page drives the native
// side: a request line in, its answer line out, events kept on the side.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "support/program_environment.h"

namespace kw::testing {

class HeadlessSession {
 public:
  // The program runs with its data below `data_home`, in the environment of
  // support/program_environment.h with the extra "NAME=value" entries.
  HeadlessSession(const std::string& program, const std::filesystem::path& data_home,
                  const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text = program_environment_at(data_home, extra_env);
    std::vector<char*> env = environment_block(env_text);
    std::string exe = program;
    std::string flag = "--headless";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;
  ~HeadlessSession() {
    if (to_) std::fclose(to_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    if (from_) std::fclose(from_);
  }

  // Sends one request and waits for its answer; events seen meanwhile are
  // kept. The result on success, the error text's JSON string otherwise.
  json::Value call(const std::string& cmd, const std::string& args, bool expect_ok = true) {
    int id = ++next_id_;
    std::fprintf(to_, "{\"id\":%d,\"cmd\":\"%s\",\"args\":%s}\n", id, cmd.c_str(), args.c_str());
    std::fflush(to_);
    char* line = nullptr;
    size_t cap = 0;
    json::Value answer;
    while (::getline(&line, &cap, from_) > 0) {
      auto v = json::parse(line);
      if (!v) continue;
      if (v->get("event")) {
        events.push_back(*v);
        continue;
      }
      if (v->get("id") && v->get("id")->as_int() == id) {
        answer = *v;
        break;
      }
    }
    std::free(line);
    const json::Value* ok = answer.get("ok");
    EXPECT_EQ(ok != nullptr, expect_ok) << cmd << " " << args << " -> " << json::to_text(answer);
    if (ok) return *ok;
    return answer.get("err") ? *answer.get("err") : json::Value();
  }

  std::vector<json::Value> events;

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int next_id_ = 0;
};

}  // namespace kw::testing
