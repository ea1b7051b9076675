// The command line: verbs, their arguments and what they print.
//
// Exit codes: 0 done; 1 the file, package or input could not be used (the
// file is then unchanged); 2 the command line itself is wrong.
#pragma once

#include <string>
#include <vector>

namespace kw::docwright {

struct Outcome {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

Outcome run_command_line(const std::vector<std::string>& args);

}  // namespace kw::docwright
