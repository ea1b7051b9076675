// A program that ends on a sanitizer report fails the test that stopped it,
// and the whole report, stacks included, is in the failure.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace kw::testing {
namespace {

TEST(ChildStderr, AReportWrittenWhileTheProgramEndsFailsTheTestWithItsStack) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(
      {
        ServerProcess faulty({KW_SANITIZER_FAULT_BIN}, {}, dir.path() / "out.txt", dir.path() / "err.txt",
                             std::regex(R"(listening on 127\.0\.0\.1:(\d+))"));
      },
      "heap-use-after-free");
  std::string report = read_child_stderr(dir.path() / "err.txt");
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(#1 0x[0-9a-f]+)"))) << report;
  EXPECT_NE(report.find("SUMMARY: AddressSanitizer"), std::string::npos) << report;
}

}  // namespace
}  // namespace kw::testing
