// The tree reads the page makes most (list_workspaces,
// list_resource_children) run beside a command that holds the index lock,
// on a connection of their own, and see only what was committed.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/registry.h"
#include "index/app_state.h"
#include "index/database.h"
#include "json/reader.h"
#include "shell/dispatcher.h"
#include "support/temp_dir.h"

namespace kw::commands {
namespace {

constexpr const char* kWorkspaceRow =
    "INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at) "
    "VALUES ('{0}', '{0}', 'personal', 'workspaces', '', '', '')";

class IndexReads : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_unique<AppState>());
    state = app.try_state<AppState>();
    auto index = db::open_index_database(dir.path() / "profile");
    ASSERT_TRUE(index.ok());
    ASSERT_TRUE((*index)->execute(fmt::format(kWorkspaceRow, "committed")).ok());
    ASSERT_TRUE(db::replace_connection(*state, std::move(index).value()).ok());
    register_all_commands(d);
  }

  std::string call(const std::string& name, std::string_view args) {
    shell::Answer answer;
    shell::Call c{name, *json::parse(args), shell::Responder([&](shell::Answer a) { answer = std::move(a); })};
    EXPECT_TRUE(d.invoke(app, c)) << name;
    return (answer.ok ? "ok " : "err ") + answer.body;
  }

  testing::TempDir dir;
  shell::AppHandle app{shell::HostHooks{}};
  shell::Dispatcher d;
  AppState* state = nullptr;
};

struct Read {
  const char* command;
  const char* args;
  const char* answer_holds;
};

const Read kReads[] = {
    {"list_workspaces", "{}", R"("id":"committed")"},
    {"list_resource_children", R"({"workspaceId":"committed"})", R"("items":[])"},
};

// A writer holds the lock with a workspace not yet committed until the
// reads have answered (or, when they wait for it, until a guard ends the
// hold): they must answer during the hold and without that workspace.
TEST_F(IndexReads, AnswerWhileAWriterHoldsTheLockAndSeeOnlyCommittedRows) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, answered = false, released = false;
  std::thread writer([&] {
    {
      auto lock = state->db.lock();
      EXPECT_TRUE((**lock)->execute_batch("BEGIN IMMEDIATE").ok());
      EXPECT_TRUE((**lock)->execute(fmt::format(kWorkspaceRow, "uncommitted")).ok());
      std::unique_lock hold(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(20), [&] { return answered; });
      hold.unlock();
      EXPECT_TRUE((**lock)->execute_batch("ROLLBACK").ok());
    }
    std::lock_guard hold(mutex);
    released = true;
  });
  {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return holding; });
  }
  std::vector<std::string> answers;
  for (const Read& read : kReads) answers.push_back(call(read.command, read.args));
  bool answered_during_hold = false;
  {
    std::lock_guard hold(mutex);
    answered_during_hold = !released;
    answered = true;
  }
  changed.notify_all();
  writer.join();
  EXPECT_TRUE(answered_during_hold) << "the reads waited for the writer's lock";
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(kReads[i].command);
    EXPECT_TRUE(answers[i].starts_with("ok ")) << answers[i];
    EXPECT_NE(answers[i].find(kReads[i].answer_holds), std::string::npos) << answers[i];
    EXPECT_EQ(answers[i].find("uncommitted"), std::string::npos) << answers[i];
  }
}

TEST_F(IndexReads, APoisonedLockStillRefusesTheReads) {
  state->db.poison_for_test();
  for (const Read& read : kReads) {
    EXPECT_EQ(call(read.command, read.args), "err db lock poisoned: poisoned lock: another task failed inside")
        << read.command;
  }
}

}  // namespace
}  // namespace kw::commands
