#include "shell/panic.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "shell/app_handle.h"

namespace kw::shell {

std::optional<std::string> run_guarded(AppHandle& app, std::string_view what, const std::function<void()>& work) {
  std::string message;
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "failure payload is not text";
  }
  std::fprintf(stderr, "%s panicked: %s\n", std::string(what).c_str(), message.c_str());
  app.report_panic(message, "");
  return message;
}

}  // namespace kw::shell
