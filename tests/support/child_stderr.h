// What a test does with the standard error of a program it started, once
// that program has ended. A sanitizer writes its report while the program
// ends — often while a test tears down, after every check passed — so the
// report must fail the test and reach its output whole, stacks included.
// In a GoogleTest program (KW_GTEST) a report fails the current test, and a
// test that already failed shows the program's standard error too; in a
// bench the report is only shown.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>

#ifdef KW_GTEST
#include <gtest/gtest.h>
#endif

namespace kw::testing {

inline bool holds_sanitizer_report(const std::string& text) {
  static const std::regex report(
      "ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer|MemorySanitizer)|runtime error: |"
      "SUMMARY: UndefinedBehaviorSanitizer|WARNING: ThreadSanitizer");
  return std::regex_search(text, report);
}

// A raw wait status that a fault ended, as opposed to an exit or the
// SIGTERM/SIGKILL a test sends on purpose.
inline bool ended_by_fault_signal(int wait_status) {
  if (!WIFSIGNALED(wait_status)) return false;
  int sig = WTERMSIG(wait_status);
  return sig != SIGTERM && sig != SIGKILL;
}

inline std::string read_child_stderr(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Called once the program is reaped: `wait_status` as waitpid gave it.
inline void report_child_end(const std::string& name, const std::filesystem::path& stderr_file, int wait_status) {
  std::string text = read_child_stderr(stderr_file);
  bool faulted = holds_sanitizer_report(text) || ended_by_fault_signal(wait_status);
#ifdef KW_GTEST
  if (faulted) {
    ADD_FAILURE() << name << " ended on a fault; its standard error (" << stderr_file.string() << "):\n" << text;
  } else if (::testing::Test::HasFailure() && !text.empty()) {
    std::cerr << "--- standard error of " << name << " (" << stderr_file.string() << ") ---\n" << text << "--- end ---\n";
  }
#else
  if (faulted) std::cerr << name << " ended on a fault; its standard error:\n" << text;
#endif
}

}  // namespace kw::testing
