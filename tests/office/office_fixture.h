// Fixtures of the office-document tests: a signed-in profile with an
// in-memory index, the office commands behind a dispatcher (answers of
// asynchronous commands waited for), and a scriptable stand-in for
// DocWright that records each run and answers what the test scripted.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/office.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "store/files.h"
#include "store/resources.h"
#include "store/workspaces.h"
#include "support/temp_dir.h"

namespace kw::office::testing {

namespace fs = std::filesystem;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

// A DocWright stand-in: a shell script in its own folder. For each run it
// appends the command line as given to raw-calls.log and, with the document
// that --file-from names in that option's place, to calls.log; keeps the mode
// of the file naming the document, a copy of a batch's input file (and that
// file's mode) and the value of the culture variable, runs <command>.sh when
// the test wrote one, prints <command>.out and <command>.err, and exits with
// <command>.code (0 when absent).
class FakeDocWright {
 public:
  FakeDocWright() {
    write_file(dir_ / "docwright", R"SH(#!/bin/sh
d="$(dirname "$0")"
echo "$*" >> "$d/raw-calls.log"
if [ "$2" = --file-from ]; then
  stat -c %a "$3" > "$d/file-from-mode"
  cmd="$1"
  doc="$(cat "$3")"
  shift 3
  set -- "$cmd" "$doc" "$@"
fi
echo "$*" >> "$d/calls.log"
echo "$DOTNET_SYSTEM_GLOBALIZATION_INVARIANT" > "$d/env"
cmd="$1"
input=""
if [ "$cmd" = batch ]; then input="$4"; fi
if [ "$cmd" = query ]; then input="$5"; fi
if [ -n "$input" ]; then
  cp "$input" "$d/$cmd-input"
  stat -c %a "$input" > "$d/$cmd-mode"
  echo "$input" > "$d/$cmd-path"
fi
if [ -f "$d/$cmd.sh" ]; then . "$d/$cmd.sh"; fi
if [ -f "$d/$cmd.out" ]; then cat "$d/$cmd.out"; fi
if [ -f "$d/$cmd.err" ]; then cat "$d/$cmd.err" >&2; fi
if [ -f "$d/$cmd.code" ]; then exit "$(cat "$d/$cmd.code")"; fi
exit 0
)SH");
    fs::permissions(exe(), fs::perms::owner_all);
  }

  fs::path exe() const { return dir_ / "docwright"; }
  const fs::path& dir() const { return dir_.path(); }

  // What the next runs of `command` answer.
  void reply(const std::string& command, const std::string& out, int code = 0, const std::string& err = "") {
    write_file(dir_ / (command + ".out"), out);
    write_file(dir_ / (command + ".code"), std::to_string(code));
    write_file(dir_ / (command + ".err"), err);
  }
  // Shell lines run before the answer ($2 is the document).
  void script(const std::string& command, const std::string& lines) { write_file(dir_ / (command + ".sh"), lines); }

  std::vector<std::string> calls() const { return lines_of("calls.log"); }
  // The command lines as the tool was given them.
  std::vector<std::string> raw_calls() const { return lines_of("raw-calls.log"); }
  // The mode of the file that named the document in the last run.
  std::string file_from_mode() const { return read_file(dir_ / "file-from-mode"); }

  // The input file the last run of `command` ("batch", "query") was given:
  // its content, its mode and its path.
  std::string input(const std::string& command) const { return read_file(dir_ / (command + "-input")); }
  std::string input_mode(const std::string& command) const { return read_file(dir_ / (command + "-mode")); }
  std::string input_path(const std::string& command) const {
    std::string p = read_file(dir_ / (command + "-path"));
    if (!p.empty()) p.pop_back();
    return p;
  }
  std::string culture_variable() const { return read_file(dir_ / "env"); }

 private:
  std::vector<std::string> lines_of(const char* name) const {
    std::vector<std::string> out;
    std::string log = read_file(dir_ / name);
    for (size_t from = 0, nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.push_back(log.substr(from, nl - from));
    }
    return out;
  }

  TempDir dir_;
};

// DOCWRIGHT_BIN pointed at a path for the span of a test.
class DocWrightEnv {
 public:
  explicit DocWrightEnv(const fs::path& bin) { ::setenv("DOCWRIGHT_BIN", bin.c_str(), 1); }
  ~DocWrightEnv() { ::unsetenv("DOCWRIGHT_BIN"); }
};

struct Answer {
  bool ok = false;
  std::string body;  // result JSON or error text
};

// A signed-in profile with one workspace and the office commands.
class OfficeProfile {
 public:
  OfficeProfile() {
    auto st = std::make_unique<AppState>();
    auto opened = db::open_memory_database();
    EXPECT_TRUE(opened.ok());
    *st->db.lock().value() = std::move(opened).value();
    state = st.get();
    app.manage(std::move(st));
    auto profile = std::make_unique<ProfileState>();
    *profile->dir.lock().value() = profile_dir();
    app.manage(std::move(profile));
    commands::register_office_commands(dispatcher_);
    store::CreateWorkspaceParams ws{"Office", "personal", std::nullopt, std::nullopt, std::nullopt};
    auto made = store::create_workspace(db(), profile_dir(), ws);
    EXPECT_TRUE(made.ok());
    workspace = made->id;
  }
  ~OfficeProfile() { app.drain_tasks(); }

  fs::path profile_dir() const { return root.path() / "profile"; }
  sqlite::Connection& db() { return **state->db.lock().value(); }

  // A file resource named `name` whose stored file holds `content`.
  std::string add_file(const std::string& name, const std::string& content,
                       const std::string& kind = "file") {
    store::CreateResourceParams p{workspace, std::nullopt, name, kind, std::nullopt, std::nullopt};
    auto node = store::create_resource(db(), profile_dir(), p);
    EXPECT_TRUE(node.ok()) << (node ? "" : node.error().text());
    if (kind == "file") write_file(blob(node->id, name), content);
    return node->id;
  }

  fs::path blob_dir(const std::string& id) const {
    return profile_dir() / "workspaces" / workspace / ".torva" / "blobs" / id;
  }
  fs::path blob(const std::string& id, const std::string& name) const {
    return blob_dir(id) / store::sanitize_file_name(name);
  }

  std::vector<std::string> backups(const std::string& id) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blob_dir(id), ec)) {
      std::string n = e.path().filename().string();
      if (n.find(".bak-") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // Calls a command as the page does and waits for its answer.
  Answer call(const std::string& name, const std::string& args_json) {
    auto payload = json::parse(args_json);
    EXPECT_TRUE(payload.ok()) << args_json;
    std::unique_lock l(mutex_);
    bool done = false;
    Answer answer;
    l.unlock();
    shell::Call c{name, shell::Payload(*payload), shell::Responder([&](shell::Answer a) {
                    std::lock_guard g(mutex_);
                    answer = {a.ok, a.body};
                    done = true;
                    cv_.notify_all();
                  })};
    EXPECT_TRUE(dispatcher_.invoke(app, c)) << name;
    l.lock();
    cv_.wait(l, [&] { return done; });
    return answer;
  }

  Answer list_backups(const std::string& id) {
    return call("recovery_list_backups", R"({"workspaceId":")" + workspace + R"(","resourceId":")" + id + R"("})");
  }
  Answer restore_backup(const std::string& id, const std::string& backup) {
    return call("recovery_restore_backup", R"({"params":{"workspaceId":")" + workspace + R"(","resourceId":")" + id +
                                               R"(","backupFileName":")" + backup + R"("}})");
  }

  TempDir root;
  shell::AppHandle app{shell::HostHooks{}};
  AppState* state = nullptr;
  std::string workspace;

 private:
  shell::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace kw::office::testing
