// A failure inside a command reaches the page as "kw-native-panic" and the
// call is still answered.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/failure.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::shell {
namespace {

// One call of the emit hook. The payload stays raw JSON text and is compared as a string, so the
// order of its fields matters.
struct Emitted {
  std::string event;
  std::string payload;
};

// Gives the commands an app whose emit hook records events instead of sending them to a page; the
// other two hooks are left null.
class PanicEvent : public ::testing::Test {
 protected:
  AppHandle app{HostHooks{.emit =
                              [this](std::string_view e, std::string p) {
                                std::lock_guard lock(mutex);
                                emitted.push_back({std::string(e), std::move(p)});
                              },
                          .exit = nullptr,
                          .data_root = nullptr}};
  std::mutex mutex;
  std::vector<Emitted> emitted;  // guarded by mutex
};

TEST_F(PanicEvent, AFailingCommandEmitsThePayloadWithItsThrowSiteWhenKnown) {
  struct Row {
    const char* name;
    Mode mode;
    std::function<void()> fail;
    std::string payload;
  };
  // The last row's location is this file, the line of the throw and column 71, the closing
  // parenthesis of Failure("sited"). __LINE__ - 1 works because the payload sits one line below
  // the throw; reindenting or splitting that row changes the expected numbers. Exceptions of other
  // types carry no site, so their location is null.
  std::vector<Row> rows{
      {"text", Mode::Sync, [] { throw std::runtime_error("boom"); },
       R"({"message":"boom","location":null,"backtrace":null})"},
      {"async", Mode::Async, [] { throw std::runtime_error("task boom"); },
       R"({"message":"task boom","location":null,"backtrace":null})"},
      {"not text", Mode::Sync, [] { throw 42; },
       R"({"message":"failure payload is not text","location":null,"backtrace":null})"},
      {"raised by the program", Mode::Sync, [] { throw Failure("sited"); },
       fmt::format(R"({{"message":"sited","location":"{}:{}:71","backtrace":null}})", __FILE__, __LINE__ - 1)},
  };
  for (const auto& row : rows) {
    emitted.clear();
    Dispatcher d;
    d.add(command("fails", row.mode, [fail = row.fail] { fail(); }));
    std::optional<Answer> answer;
    Call call{"fails", json::Value(json::Object{}), Responder([&](Answer a) { answer = std::move(a); })};
    // invoke is true although the command fails: the failure shows in the answer, not here.
    ASSERT_TRUE(d.invoke(app, call));
    // The async row's answer and event must be in after this, as the checks below read both
    // without taking the mutex.
    app.drain_tasks();
    ASSERT_TRUE(answer) << row.name;
    EXPECT_FALSE(answer->ok) << row.name;
    ASSERT_EQ(emitted.size(), 1u) << row.name;
    EXPECT_EQ(emitted[0].event, "kw-native-panic");
    EXPECT_EQ(emitted[0].payload, row.payload) << row.name;
  }
}

}  // namespace
}  // namespace kw::shell
