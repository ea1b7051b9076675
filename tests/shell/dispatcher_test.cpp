/*
 * Drives the command dispatcher from JSON arguments to the final answer, with small commands
 * registered by a harness. A call is parsed and passed to invoke with a Responder, and the harness
 * waits until that Responder has stored an answer, so synchronous and asynchronous commands are
 * tested the same way. Answers are compared as whole texts, which makes the wording of argument
 * errors part of what is fixed here. The last tests look at the body caps of the registered
 * commands and at a Responder dropped unused.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "json/reader.h"
#include "shell/dispatcher.h"

namespace kw::shell {
namespace {

struct DbState {
  int value = 7;
};
// No instance is handed to app.manage, which is what needs_profile relies on to get the error for
// unmanaged state.
struct ProfileSlot {};

struct Params {
  std::string name;
  std::optional<std::string> note;
  // Decoding errors quote this name, as in "expected struct Params".
  static constexpr std::string_view record_name = "Params";
  static auto fields() {
    // The order counts as well as the names, because a record may also be given as an array filled
    // by position: ["n"] sets name, leaves note empty and answers "n/-".
    return std::tuple{records::field("name", &Params::name), records::field("note", &Params::note)};
  }
};

// Collects answers and events; async answers are awaited.
struct Harness {
  // Guards answers and events, since an asynchronous command answers from another thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Answer> answers;
  std::vector<std::pair<std::string, std::string>> events;
  AppHandle app{HostHooks{.emit =
                              [this](std::string_view e, std::string p) {
                                std::lock_guard l(mutex);
                                events.emplace_back(std::string(e), std::move(p));
                              },
                          .exit = nullptr,
                          .data_root = nullptr}};
  Dispatcher d;

  Harness() {
    app.manage(std::make_unique<DbState>());
    d.add(command("echo_text", Mode::Sync, [](const std::string& s) { return s; }, arg<std::string>("workspaceId")));
    d.add(command("opt_text", Mode::Sync, [](std::optional<std::string> s) { return s.value_or("<none>"); },
                  arg<std::optional<std::string>>("summaryKind")));
    d.add(command("limit_i64", Mode::Sync, [](int64_t v) { return v; }, arg<int64_t>("limit")));
    d.add(command("size_u64", Mode::Sync, [](uint64_t v) { return v; }, arg<uint64_t>("expectedSize")));
    d.add(command("flag", Mode::Sync, [](bool b) { return b; }, arg<bool>("emitProgress")));
    d.add(command("ids", Mode::Sync, [](std::vector<std::string> v) { return v.size(); },
                  arg<std::vector<std::string>>("resourceIds")));
    d.add(command("rec", Mode::Sync, [](Params p) { return p.name + "/" + p.note.value_or("-"); },
                  arg<Params>("params")));
    // Arguments are checked in the order listed here: with {"limit":"x"} workspaceId is missing
    // and limit has the wrong type, and the answer names workspaceId.
    d.add(command("two_args", Mode::Sync, [](DbState& s, std::string a, int64_t b) { return a; },
                  state<DbState>("state"), arg<std::string>("workspaceId"), arg<int64_t>("limit")));
    d.add(command("needs_profile", Mode::Sync, [](ProfileSlot&) {}, state<ProfileSlot>("profile")));
    // An error returned by the command becomes the answer's body unchanged, without the prefix
    // that argument errors get.
    d.add(command("fails", Mode::Sync, []() -> Result<int64_t, std::string> { return err("resource not found: x"); }));
    d.add(command("nothing", Mode::Sync, [] {}));
    d.add(command("throws", Mode::Sync, []() -> int64_t { throw std::runtime_error("boom"); }));
    d.add(command("slow_async", Mode::Async, [](DbState& s, std::string k) { return k; }, state<DbState>("dbState"),
                  arg<std::string>("req")));
  }

  Answer call(const std::string& name, std::string_view args_json) {
    Payload payload = *json::parse(args_json);
    return call_payload(name, std::move(payload));
  }

  Answer call_payload(const std::string& name, Payload payload) {
    size_t before;
    {
      std::lock_guard l(mutex);
      // The count is taken before invoke, because a synchronous command may store its answer
      // before invoke returns. The wait below then finds the larger count at once and does not
      // block.
      before = answers.size();
    }
    Call c{name, std::move(payload), Responder([this](Answer a) {
             std::lock_guard l(mutex);
             answers.push_back(std::move(a));
             cv.notify_all();
           })};
    // For an unknown name invoke returns false and the answer is left to the caller. The call
    // object outlives the wait below, so its responder would not be dropped in time to end that
    // wait.
    if (!d.invoke(app, c)) c.responder.fail(command_not_found_text(c.name));
    std::unique_lock l(mutex);
    cv.wait(l, [&] { return answers.size() > before; });
    return answers.back();
  }
};

std::string show(const Answer& a) { return (a.ok ? "ok " : "err ") + a.body; }

// Command names are case-sensitive and unknown keys are ignored. For a required argument a missing
// key and a null are different errors, while an optional one takes both as absent. For an i64,
// 10.5 is an invalid type, but 9223372036854775808, one above the largest, is an invalid value;
// the smallest, -9223372036854775808, passes.
TEST(Dispatcher, ArgumentGlueTexts) {
  Harness h;
  struct Case {
    const char* cmd;
    const char* args;
    const char* answer;
  } cases[] = {
      {"health", "{}", "err Command health not found"},
      {"Echo_text", "{}", "err Command Echo_text not found"},
      {"echo_text", R"({"workspaceId":"w","extra":1})", R"(ok "w")"},
      {"echo_text", "{}",
       "err invalid args `workspaceId` for command `echo_text`: command echo_text missing required key workspaceId"},
      {"echo_text", R"(["w"])",
       "err invalid args `workspaceId` for command `echo_text`: command echo_text missing required key workspaceId"},
      {"echo_text", R"({"workspace_id":"w"})",
       "err invalid args `workspaceId` for command `echo_text`: command echo_text missing required key workspaceId"},
      {"echo_text", R"({"workspaceId":null})",
       "err invalid args `workspaceId` for command `echo_text`: invalid type: null, expected a string"},
      {"opt_text", R"({"summaryKind":null})", R"(ok "<none>")"},
      {"opt_text", "{}", R"(ok "<none>")"},
      {"opt_text", R"({"summaryKind":3})",
       "err invalid args `summaryKind` for command `opt_text`: invalid type: integer `3`, expected a string"},
      {"limit_i64", R"({"limit":-1})", "ok -1"},
      {"limit_i64", R"({"limit":10.5})",
       "err invalid args `limit` for command `limit_i64`: invalid type: floating point `10.5`, expected i64"},
      {"limit_i64", R"({"limit":"10"})",
       "err invalid args `limit` for command `limit_i64`: invalid type: string \"10\", expected i64"},
      {"limit_i64", R"({"limit":9223372036854775808})",
       "err invalid args `limit` for command `limit_i64`: invalid value: integer `9223372036854775808`, expected i64"},
      {"limit_i64", R"({"limit":-9223372036854775808})", "ok -9223372036854775808"},
      {"size_u64", R"({"expectedSize":18446744073709551615})", "ok 18446744073709551615"},
      {"size_u64", R"({"expectedSize":-1})",
       "err invalid args `expectedSize` for command `size_u64`: invalid value: integer `-1`, expected u64"},
      {"flag", R"({"emitProgress":1})",
       "err invalid args `emitProgress` for command `flag`: invalid type: integer `1`, expected a boolean"},
      {"flag", R"({"emitProgress":null})",
       "err invalid args `emitProgress` for command `flag`: invalid type: null, expected a boolean"},
      {"ids", R"({"resourceIds":[]})", "ok 0"},
      {"ids", R"({"resourceIds":["a",1]})",
       "err invalid args `resourceIds` for command `ids`: invalid type: integer `1`, expected a string"},
      {"ids", R"({"resourceIds":null})",
       "err invalid args `resourceIds` for command `ids`: invalid type: null, expected a sequence"},
      {"rec", R"({"params":["n"]})", R"(ok "n/-")"},
      {"rec", R"({"params":{"name":"n","note":"x"}})", R"(ok "n/x")"},
      {"rec", R"({"params":null})",
       "err invalid args `params` for command `rec`: invalid type: null, expected struct Params"},
      {"rec", R"({"params":{}})", "err invalid args `params` for command `rec`: missing field `name`"},
      {"two_args", R"({"limit":"x"})",
       "err invalid args `workspaceId` for command `two_args`: command two_args missing required key workspaceId"},
      {"needs_profile", "{}",
       "err state not managed for field `profile` on command `needs_profile`. You must call `.manage()` before "
       "using this command"},
      {"fails", "{}", "err resource not found: x"},
      {"nothing", "{}", "ok null"},
      {"slow_async", R"({"req":"k"})", R"(ok "k")"},
      {"slow_async", "{}",
       "err invalid args `req` for command `slow_async`: command slow_async missing required key req"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(h.call(c.cmd, c.args)), c.answer) << c.cmd << " " << c.args;
}

// With JSON, opt_text accepts a missing key, but a bytes payload has no keys to look in and is
// refused even for an optional argument. A command without arguments succeeds with either kind of
// payload.
TEST(Dispatcher, BytesPayload) {
  Harness h;
  EXPECT_EQ(show(h.call_payload("opt_text", RawBytes{{1, 2}})),
            "err invalid args `summaryKind` for command `opt_text`: command opt_text expected a value for key "
            "summaryKind but the IPC call used a bytes payload");
  EXPECT_EQ(show(h.call_payload("nothing", RawBytes{{1}})), "ok null");
}

// The thrown text goes two ways: the event carries plain "boom" as JSON, and the answer wraps it
// with the command's name, so the caller is not left waiting.
TEST(Dispatcher, EscapingFailureIsReportedAndAnswered) {
  Harness h;
  Answer a = h.call("throws", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "command throws failed: boom");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].first, "kw-native-panic");
  EXPECT_EQ(h.events[0].second, R"({"message":"boom","location":null,"backtrace":null})");
}

TEST(Dispatcher, AsyncCommandRunsOffTheCallingThread) {
  Harness h;
  std::thread::id caller = std::this_thread::get_id();
  // Atomic because the thread running the command writes it and the test reads it. The call waits
  // for the answer, so the locals captured by reference are still alive when the command uses
  // them.
  std::atomic<bool> other_thread = false;
  h.d.add(command("where", Mode::Async, [&] { other_thread = std::this_thread::get_id() != caller; }));
  EXPECT_EQ(show(h.call("where", "{}")), "ok null");
  EXPECT_TRUE(other_thread);
}

// A call's body cap follows from its declared arguments: a few KiB where
// they are ids and options, the cap of a file only where a file's bytes or
// a resource's whole text (or a page's stored value) travel.
TEST(BodyCaps, EachCommandTakesWhatItsArgumentsCanHold) {
  Dispatcher d;
  commands::register_all_commands(d);
  std::set<std::string> file_sized;
  for (const Binding& b : d.bindings()) {
    // The collected set has to match the list below exactly, so another command that gets the file
    // cap fails the test until it is listed.
    if (b.body_cap == kFileBodyCap) file_sized.insert(std::string(b.name));
  }
  // The page's store holds conversations and drafts, as long as the files they quote.
  EXPECT_EQ(file_sized, (std::set<std::string>{"import_resources", "page_store_write", "write_resource_text"}));
  struct Row {
    const char* command;
    // Equal bounds pin a cap to one value; a range lets the argument sizes shift a little without
    // failing the test.
    size_t at_least, at_most;
  } rows[] = {
      {"health", kCallBodyBytes, kCallBodyBytes},
      {"list_workspaces", kCallBodyBytes, 4 * 1024},
      {"read_resource_text", 2 * kMaxIdBytes, 8 * 1024},
      {"export_resources", kListBodyCap, kListBodyCap + 1024 * 1024},
      {"import_resources", kFileBodyCap, kFileBodyCap},
  };
  for (const Row& row : rows) {
    const Binding* b = d.find(row.command);
    ASSERT_NE(b, nullptr) << row.command;
    EXPECT_GE(b->body_cap, row.at_least) << row.command;
    EXPECT_LE(b->body_cap, row.at_most) << row.command;
  }
}

// The Responder is destroyed unused at the inner closing brace, and its destructor delivers a
// failed answer before got is read. A caller waiting on a call that was lost on the way therefore
// still gets a reply.
TEST(Responder, DroppedCallIsStillAnswered) {
  std::optional<Answer> got;
  { Responder r([&](Answer a) { got = a; }); }
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
}

}  // namespace
}  // namespace kw::shell
