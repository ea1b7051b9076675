// docwright: the office-document tool. See verbs.h for the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "verbs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kw::docwright::Outcome outcome = kw::docwright::run_command_line(args);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  return outcome.exit_code;
}
