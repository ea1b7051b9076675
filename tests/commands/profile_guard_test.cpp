/*
 * Checks how open_profile_session refuses and what it returns: an app with no ProfileState, a
 * signed-out profile and a poisoned index lock each have their own text. The last test changes the
 * folder while the index lock is held, to show that folder and index belong together.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/profile_guard.h"
#include "index/database.h"
#include "index/profile_state.h"

namespace kw::commands {
namespace {

struct Fixture {
  shell::AppHandle app{shell::HostHooks{}};
  AppState* state = nullptr;
  ProfileState* profile = nullptr;

  Fixture() {
    app.manage(std::make_unique<ProfileState>());
    app.manage(std::make_unique<AppState>());
    state = app.try_state<AppState>();
    profile = app.try_state<ProfileState>();
    auto lock = state->db.lock();
    **lock = std::move(db::open_memory_database()).value();
  }

  void set_dir(std::optional<std::filesystem::path> dir) {
    auto lock = profile->dir.lock();
    **lock = std::move(dir);
  }
};

TEST(ProfileSession, RefusalTexts) {
  shell::AppHandle bare{shell::HostHooks{}};
  AppState unused;
  EXPECT_EQ(open_profile_session(bare, unused).error(), "ProfileState 未初始化");

  Fixture f;
  EXPECT_EQ(open_profile_session(f.app, *f.state).error(), "请先登录后再操作本地文件");
  f.set_dir("/profiles/user-a");
  // The folder is set first, so the sign-in refusal cannot hide the lock's.
  f.state->db.poison_for_test();
  EXPECT_EQ(open_profile_session(f.app, *f.state).error(),
            "db lock poisoned: poisoned lock: another task failed inside");
}

// A switch that lands while a command waits for the index must hand the
// command the new profile's folder together with the new index.
TEST(ProfileSession, FolderIsTheOneOfTheIndexHeld) {
  Fixture f;
  f.set_dir("/profiles/user-old");
  // Declared outside the block because a future from std::async waits for its task when destroyed;
  // the lock must be released before that wait.
  std::future<std::string> seen;
  {
    auto held = f.state->db.lock();
    seen = std::async(std::launch::async, [&] {
      auto session = open_profile_session(f.app, *f.state);
      return session ? session->profile_dir.string() : session.error();
    });
    // Only gives the task a chance to reach the lock; a later start must give the same answer.
    std::this_thread::yield();
    f.set_dir("/profiles/user-new");
  }
  EXPECT_EQ(seen.get(), "/profiles/user-new");
}

}  // namespace
}  // namespace kw::commands
