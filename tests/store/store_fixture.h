// Test fixtures of the resource store: a temporary profile folder, an
// in-memory index with the full schema, and the commands behind a
// dispatcher, driven with JSON as the page drives them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/resources.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "json/reader.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "support/temp_dir.h"

namespace kw::test {

namespace fs = std::filesystem;

using kw::testing::TempDir;
using kw::testing::read_file;

inline std::unique_ptr<sqlite::Connection> open_store_database() {
  auto db = db::open_memory_database();
  EXPECT_TRUE(db.ok()) << (db ? "" : db.error().text());
  return std::move(*db);
}


inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The names in a folder, temporary files of the store and of export
// included.
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// One file of an `import_resources` request, its bytes as the page sends
// them.
inline std::string import_file(const std::string& name, const std::string& content) {
  std::string bytes;
  for (unsigned char c : content) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
  return R"({"fileName":")" + name + R"(","bytes":[)" + bytes + "]}";
}

// A signed-in profile in a temporary folder, with the store's commands.
struct Store {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> events;
  shell::AppHandle app{shell::HostHooks{
      .emit = [this](std::string_view e, std::string p) { events.emplace_back(std::string(e), std::move(p)); },
      .exit = nullptr,
      .data_root = nullptr}};
  shell::Dispatcher dispatcher;
  AppState* state = nullptr;
  ProfileState* profile = nullptr;

  explicit Store(bool signed_in = true) {
    auto s = std::make_unique<AppState>();
    *s->db.lock().value() = open_store_database();
    state = s.get();
    app.manage(std::move(s));
    auto p = std::make_unique<ProfileState>();
    if (signed_in) *p->dir.lock().value() = dir.path() / "profile";
    profile = p.get();
    app.manage(std::move(p));
    commands::register_resource_commands(dispatcher);
  }

  fs::path profile_dir() const { return dir.path() / "profile"; }

  // The index in the profile folder, as the program keeps it, for tests
  // that look at what reaches the disk.
  void open_index_on_disk() {
    auto db = db::open_index_database(profile_dir());
    ASSERT_TRUE(db.ok()) << (db ? "" : db.error().text());
    *state->db.lock().value() = std::move(*db);
  }
  fs::path ws_dir(const std::string& ws) const { return profile_dir() / "workspaces" / ws; }

  sqlite::Connection& db() { return **state->db.lock().value(); }

  shell::Answer call(const std::string& cmd, const std::string& args) {
    auto payload = json::parse(args);
    EXPECT_TRUE(payload.ok()) << args;
    shell::Answer answer;
    shell::Call c{cmd, shell::Payload(*payload), shell::Responder([&](shell::Answer a) { answer = std::move(a); })};
    if (!dispatcher.invoke(app, c)) c.responder.fail("Command " + cmd + " not found");
    return answer;
  }

  // The parsed result of a call that must succeed.
  json::Value ok(const std::string& cmd, const std::string& args) {
    auto a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " " << args << " -> " << a.body;
    auto v = json::parse(a.body);
    return v ? *v : json::Value();
  }

  // The error text of a call that must fail.
  std::string fail(const std::string& cmd, const std::string& args) {
    auto a = call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " " << args << " -> " << a.body;
    return a.body;
  }

  std::string workspace(const std::string& name = "W") {
    return ok("create_workspace", R"({"params":{"name":")" + name + R"("}})").get("id")->as_string();
  }

  json::Value create(const std::string& ws, const std::string& name, const std::string& type,
                     const std::string& parent = "") {
    std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
    return ok("create_resource", R"({"params":{"workspaceId":")" + ws + R"(","parentId":)" + p + R"(,"name":")" +
                                     name + R"(","type":")" + type + R"("}})");
  }

  std::string create_id(const std::string& ws, const std::string& name, const std::string& type,
                        const std::string& parent = "") {
    return create(ws, name, type, parent).get("id")->as_string();
  }

  // Runs a set-up statement; the test fails where it does not run.
  void exec(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = db().execute(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().message);
  }

  std::string text(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = db().query_text(sql, params);
    EXPECT_TRUE(r.ok()) << sql;
    return r && *r ? **r : std::string("<null>");
  }
  int64_t count(const std::string& sql, const std::vector<sqlite::Param>& params = {}) {
    auto r = db().query_int(sql, params);
    EXPECT_TRUE(r.ok()) << sql << (r ? "" : r.error().message);
    return r && *r ? **r : -1;
  }
};

inline std::string str(const json::Value& v, std::string_view key) {
  const auto* f = v.get(key);
  return f && f->is_string() ? f->as_string() : std::string("<absent>");
}

}  // namespace kw::test
