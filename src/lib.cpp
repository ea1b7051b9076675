#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "commands/registry.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"

namespace kw {

namespace {

int run_headless_host() {
  shell::LineWriter out(std::cout);
  shell::Dispatcher dispatcher;
  commands::register_all_commands(dispatcher);
  shell::AppHandle app(shell::HostHooks{
      .emit = [&out](std::string_view event, std::string payload) { out.write(shell::event_line(event, payload)); },
      .exit =
          [](int code) {
            std::cout.flush();
            std::_Exit(code);
          },
      .data_root = nullptr});
  shell::run_headless(app, dispatcher, std::cin, out);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--headless") return run_headless_host();
  std::fprintf(stderr, "kestrelwin: the window host is not part of this build yet; starting --headless\n");
  return run_headless_host();
}

}  // namespace kw
