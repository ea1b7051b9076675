// The exception the program raises itself, carrying where it was raised.
//
// The failure report of a command ("kw-native-panic") names the location of
// the failure: file, line and column joined by colons. Only a throw site of
// our own knows it; exceptions from libraries and the standard library have
// none, and their reports carry a null location.
#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace kw {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

inline std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

}  // namespace kw
