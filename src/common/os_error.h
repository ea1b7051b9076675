// The form the program quotes an operating-system error in, the system's
// message and its number: "Is a directory (os error 21)".
#pragma once

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace kw {

inline std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

inline std::string os_error_text(int error_number) {
  return os_error_text(std::error_code(error_number, std::generic_category()));
}

}  // namespace kw
