// The headless host's answers to lines it cannot decode: each is answered
// under its own id when the id can be read, every line written is valid
// UTF-8, and the next request is served.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <istream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "commands/system.h"
#include "common/unicode_text.h"
#include "index/app_state.h"
#include "json/reader.h"
#include "shell/headless_host.h"
#include "shell/startup.h"
#include "support/temp_dir.h"

namespace kw::shell {
namespace {

struct Host {
  kw::testing::TempDir tmp;
  AppHandle app{HostHooks{.emit = nullptr,
                          .exit = nullptr,
                          .data_root = [this]() -> Result<std::filesystem::path, std::string> {
                            return tmp.path() / "com.torva.explorer";
                          }}};
  Dispatcher dispatcher;

  Host() {
    commands::register_all_commands(dispatcher);
    EXPECT_TRUE(startup::prepare_app(app).ok());
  }

  std::vector<std::string> run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    LineWriter writer(out);
    run_headless(app, dispatcher, in, writer);
    std::vector<std::string> lines;
    std::istringstream split(out.str());
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
  }
};

// An output stream that hands each whole line to a callback as it is written.
class LineSink : public std::streambuf {
 public:
  explicit LineSink(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) == '\n') {
      on_line_(pending_);
      pending_.clear();
    } else {
      pending_ += traits_type::to_char_type(c);
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> on_line_;
  std::string pending_;
};

TEST(HeadlessLines, UndecodableLinesAreAnsweredUnderTheirId) {
  std::string deep_open(100000, '[');
  std::string deep_close(100000, ']');
  struct Case {
    const char* name;
    std::string line;
    std::string id;
  } cases[] = {
      {"lone surrogate", R"({"id":7,"cmd":"health","args":{"x":"\ud800"}})", "7"},
      {"raw NUL in the name", std::string("{\"id\":8,\"cmd\":\"he\0lth\"}", 23), "8"},
      {"deep nesting after the id", "{\"id\":9,\"cmd\":\"health\",\"args\":" + deep_open, "9"},
      {"id after deep nesting", "{\"cmd\":\"health\",\"args\":" + deep_open + deep_close + ",\"id\":\"late\"}", "\"late\""},
      {"id after a broken string", "{\"cmd\":\"he\\qlth\",\"id\":10}", "10"},
      {"string id with an escape", R"({"id":"a\"b","cmd":)", R"("a\"b")"},
      {"invalid UTF-8 in an argument", "{\"id\":11,\"cmd\":\"health\",\"args\":{\"x\":\"\xff\xfe\"}}", "11"},
      {"id that is a list", R"({"id":[1],"cmd":"health",)", "null"},
      {"not an object", "health please", "null"},
      {"truncated before the id value", R"({"cmd":"health","id":)", "null"},
  };
  for (const auto& c : cases) {
    Host host;
    auto lines = host.run(c.line + "\n{\"id\":99,\"cmd\":\"health\",\"args\":{}}\n");
    ASSERT_EQ(lines.size(), 2u) << c.name;
    auto answer = json::parse(lines[0]);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << lines[0];
    EXPECT_EQ(json::to_text(*answer->get("id")), c.id) << c.name;
    ASSERT_TRUE(answer->get("err")) << c.name;
    EXPECT_EQ(answer->get("err")->as_string().rfind("invalid request: ", 0), 0u) << c.name;
    EXPECT_EQ(lines[1].rfind("{\"id\":99,\"ok\":", 0), 0u) << c.name << ": " << lines[1];
  }
}

// Invalid UTF-8 anywhere in the arguments of any command is refused with the
// reader's text before the command runs, quickly, and the host goes on.
TEST(HeadlessLines, InvalidUtf8ArgumentsOfEveryCommandAreRefused) {
  Host host;
  const std::string bad_texts[] = {"\xff\xfe", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "ok\xf4\x90\x80\x80"};
  std::string input;
  std::vector<std::string> names;
  int id = 0;
  for (auto name : host.dispatcher.names()) {
    for (const auto& bad : bad_texts) {
      names.emplace_back(name);
      input += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"" + std::string(name) +
               "\",\"args\":{\"params\":{\"name\":\"n\",\"workspaceId\":\"" + bad + "\"},\"workspaceId\":\"" + bad +
               "\",\"paths\":[\"" + bad + "\"],\"path\":\"" + bad + "\",\"req\":{\"profileKey\":\"user-" + bad +
               "\"}}}\n";
    }
  }
  input += "{\"id\":0,\"cmd\":\"health\",\"args\":{}}\n";
  input += "{\"id\":-1,\"cmd\":\"heal\xc3\",\"args\":{}}\n";
  auto lines = host.run(input);
  ASSERT_EQ(lines.size(), static_cast<size_t>(id) + 2);
  // Commands run side by side: answers are matched by their id.
  std::map<int64_t, std::string> by_id;
  for (const auto& line : lines) {
    EXPECT_TRUE(is_valid_utf8(line)) << line;
    auto answer = json::parse(line);
    ASSERT_TRUE(answer.ok()) << line;
    by_id[answer->get("id")->as_int()] = line;
  }
  for (int i = 1; i <= id; ++i) {
    const std::string& line = by_id[i];
    auto answer = json::parse(line);
    ASSERT_TRUE(answer.ok()) << names[i - 1] << ": " << line;
    ASSERT_TRUE(answer->get("err")) << names[i - 1] << ": " << line;
    EXPECT_NE(answer->get("err")->as_string().find("invalid unicode code point at line 1 column "), std::string::npos)
        << names[i - 1] << ": " << line;
  }
  EXPECT_EQ(by_id[0].rfind("{\"id\":0,\"ok\":", 0), 0u) << by_id[0];
  EXPECT_EQ(by_id[-1], "{\"id\":-1,\"err\":\"invalid request: invalid unicode code point at line 1 column 21\"}");
}

// A command that holds the index lock keeps no command that needs neither
// the lock nor a profile waiting: not the line reader, and not a pool full
// of commands queued on the lock behind it.
TEST(HeadlessLines, CommandsThatNeedNoLockAnswerWhileOneHoldsIt) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Answers true once released, false when nothing released it in time.
  auto hold_index = [&](AppState& state) {
    auto db = state.db.lock();
    std::unique_lock lock(mutex);
    return released_cv.wait_for(lock, std::chrono::seconds(2), [&] { return released; });
  };
  Dispatcher dispatcher;
  dispatcher.add(command("hold_index", Mode::Sync, hold_index, state<AppState>("state")));
  commands::register_system_commands(dispatcher);
  AppHandle app{HostHooks{}};
  app.manage(std::make_unique<AppState>());

  const int holders = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::string input;
  for (int i = 1; i <= holders; ++i) input += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"hold_index\"}\n";
  input += "{\"id\":0,\"cmd\":\"get_platform_id\"}\n";
  std::istringstream in(input);
  std::vector<std::string> lines;
  LineSink sink([&](const std::string& line) {
    lines.push_back(line);
    if (line.starts_with("{\"id\":0,")) {
      std::lock_guard lock(mutex);
      released = true;
      released_cv.notify_all();
    }
  });
  std::ostream out(&sink);
  LineWriter writer(out);
  run_headless(app, dispatcher, in, writer);

  ASSERT_EQ(lines.size(), static_cast<size_t>(holders) + 1);
  EXPECT_EQ(lines[0], "{\"id\":0,\"ok\":\"desktop-linux-x64\"}");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(",\"ok\":true}")) << lines[i];
}

// A key given twice refuses the argument that holds it, with the decoder's
// text; a repeated key the record does not know is ignored like any unknown key.
TEST(HeadlessLines, RepeatedKeysRefuseTheArgument) {
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  } cases[] = {
      {"record field", R"({"params":{"name":"dup1","name":"dup2"}})",
       "invalid args `params` for command `create_workspace`: duplicate field `name`"},
      {"plain argument", R"({"params":{"name":"a"},"params":{"name":"b"}})",
       "invalid args `params` for command `create_workspace`: duplicate field `params`"},
      {"unknown key", R"({"params":{"name":"a","x":1,"x":2}})", "请先登录后再操作本地文件"},
  };
  for (const auto& c : cases) {
    Host host;
    auto lines = host.run("{\"id\":1,\"cmd\":\"create_workspace\",\"args\":" + c.args + "}\n");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    auto answer = json::parse(lines[0]);
    ASSERT_TRUE(answer && answer->get("err")) << c.name << ": " << lines[0];
    EXPECT_EQ(answer->get("err")->as_string(), c.err) << c.name;
  }
}

// Standard input is read through a buffer of 64 KiB: lines longer than
// it, lines split across reads and a last line without its newline all
// arrive whole, and a line is handed over before the writer closes the pipe.
TEST(HeadlessLines, InputBufferHandsOverWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(200'000, 'x');
  FdInputBuffer buffer(fds[0]);
  std::istream in(&buffer);
  std::string line;
  ASSERT_EQ(::write(fds[1], "first\n", 6), 6);
  ASSERT_TRUE(std::getline(in, line));  // the pipe is still open
  EXPECT_EQ(line, "first");
  std::thread writer([&] {
    std::string rest = big + "\nsplit";
    for (size_t done = 0; done < rest.size();) {
      ssize_t n = ::write(fds[1], rest.data() + done, std::min<size_t>(rest.size() - done, 7'000));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ASSERT_EQ(::write(fds[1], " line\nlast", 10), 10);
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{big, "split line", "last"}));
}

}  // namespace
}  // namespace kw::shell
