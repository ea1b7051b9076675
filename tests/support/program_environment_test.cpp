// What a program started by a test finds in its environment, whatever the
// runner's own holds: free ports, the runner's sanitizer options, and the
// test's own entries over both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "startup/subprocess.h"

namespace kw::testing {
namespace {

// Sets a variable of this process for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> environment_seen_by(const std::vector<std::string>& own) {
  Child child(Child::exec({"/usr/bin/env"}, own));
  std::vector<std::string> lines;
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) lines.push_back(line);
  std::string err;
  EXPECT_EQ(child.finish(err), 0) << err;
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ProgramEnvironment, FreePortsAndTheRunnersSanitizerOptionsUnderTheTestsOwnEntries) {
  ScopedVariable asan("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1");
  ScopedVariable ubsan("UBSAN_OPTIONS", "print_stacktrace=1");
  ScopedVariable backend("TORVA_BACKEND_PORT", "3001");
  ScopedVariable platform("KESTRELWIN_PLATFORM_BASE", "http://127.0.0.1:3002");
  ScopedVariable other("KW_RUNNER_ONLY", "not passed on");
  struct Row {
    const char* name;
    std::vector<std::string> own;
    std::vector<std::string> seen;
  } rows[] = {
      {"nothing of its own",
       {},
       {"ASAN_OPTIONS=detect_leaks=1:abort_on_error=1", "KESTRELWIN_PLATFORM_BASE=https://platform.invalid",
        "PATH=/usr/bin:/bin", "TORVA_BACKEND_PORT=0", "UBSAN_OPTIONS=print_stacktrace=1"}},
      {"a data home and a platform server of its own",
       {"HOME=/h", "KESTRELWIN_PLATFORM_BASE=http://127.0.0.1:45678", "ASAN_OPTIONS=detect_leaks=0"},
       {"ASAN_OPTIONS=detect_leaks=0", "HOME=/h", "KESTRELWIN_PLATFORM_BASE=http://127.0.0.1:45678",
        "PATH=/usr/bin:/bin", "TORVA_BACKEND_PORT=0", "UBSAN_OPTIONS=print_stacktrace=1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(environment_seen_by(row.own), row.seen);
  }
}

}  // namespace
}  // namespace kw::testing
