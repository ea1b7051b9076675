// The real torva-backend as a child process, for the tests and the bench.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/server_process.h"

namespace kw::testing {

class BackendProcess : public ServerProcess {
 public:
  // port() is 0 when it did not report listening within the time limit.
  BackendProcess(const std::string& program, const std::filesystem::path& out, const std::filesystem::path& err,
                 const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds limit = std::chrono::seconds(30))
      : ServerProcess({program}, env, out, err, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), limit) {}
};

}  // namespace kw::testing
