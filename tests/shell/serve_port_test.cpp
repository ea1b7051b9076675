/*
 * Checks, with real files in a temporary folder, which texts are read back as a kept port and when
 * that port is dropped.
 */
#include "shell/serve_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kw::shell {
namespace {

TEST(ServePort, ReadsOnlyAPortFromItsFile) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<int> port;
  };
  // The bounds are 1 and 65535, and a line end may be absent, LF or CRLF. Being in range is not
  // enough: "000000048123" has the value 48123 and is still refused.
  for (const auto& row : std::vector<Row>{
           {"no file", std::nullopt, std::nullopt},
           {"a port", "48123\n", 48123},
           {"without a line end", "1", 1},
           {"the highest", "65535\r\n", 65535},
           {"zero", "0\n", std::nullopt},
           {"too high", "65536\n", std::nullopt},
           {"negative", "-5\n", std::nullopt},
           {"text", "port\n", std::nullopt},
           {"trailing text", "4812x\n", std::nullopt},
           {"long digits", "000000048123\n", std::nullopt},
           {"empty", "", std::nullopt},
       }) {
    testing::TempDir root;
    if (row.file) root.write(kServePortFile, *row.file);
    EXPECT_EQ(kept_serve_port(root.path()), row.port) << row.name;
  }
}

TEST(ServePort, OnlyThePortServedIsForgotten) {
  testing::TempDir root;
  root.write(kServePortFile, "40001\n");
  // A false result means no error, not that nothing was removed: it is the same for 40002, which
  // leaves the kept 40001 in place, and for 40001, which drops it.
  EXPECT_FALSE(forget_serve_port(root.path(), 40002));
  EXPECT_EQ(kept_serve_port(root.path()), 40001);
  EXPECT_FALSE(forget_serve_port(root.path(), 40001));
  EXPECT_EQ(kept_serve_port(root.path()), std::nullopt);
  EXPECT_FALSE(forget_serve_port(root.path(), 40001)) << "a file already gone is no error";
}

}  // namespace
}  // namespace kw::shell
