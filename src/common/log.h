// Levelled diagnostics whose target is the module path
// ("torva_explorer_lib::commands::profile" ...).
//
// The program installs no sink of its own: records are dropped unless the
// environment variable KW_LOG names a level ("error" .. "trace"), in which
// case they go to standard error. Tests may install a sink to look at them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kw::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink; returns the previous one. An empty sink restores the default.
Sink set_sink(Sink sink);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace kw::log
