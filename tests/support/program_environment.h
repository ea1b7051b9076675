// The environment of every program a test starts. Whatever the runner's own
// environment holds, the program's companion backend takes a free port and
// the program starts no platform server of its own, so a test never meets a
// person's program or another run on the default ports (3001 and 3002); and
// the sanitizer options the runner was given reach the program as well.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kw::testing {

inline const std::vector<std::string>& free_port_settings() {
  static const std::vector<std::string> settings{"TORVA_BACKEND_PORT=0",
                                                 "KESTRELWIN_PLATFORM_BASE=https://platform.invalid"};
  return settings;
}

namespace detail {

inline std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Puts each of `over` in place of the entry of the same name, or at the end.
inline void put_entries(std::vector<std::string>& entries, const std::vector<std::string>& over) {
  for (const std::string& entry : over) {
    std::erase_if(entries, [&](const std::string& e) { return name_of(e) == name_of(entry); });
    entries.push_back(entry);
  }
}

}  // namespace detail

// A fresh environment: PATH, the free ports and the runner's sanitizer
// options, then `own` ("NAME=value"; each replaces an entry of its name).
inline std::vector<std::string> program_environment(const std::vector<std::string>& own = {}) {
  std::vector<std::string> entries{"PATH=/usr/bin:/bin"};
  detail::put_entries(entries, free_port_settings());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  detail::put_entries(entries, own);
  return entries;
}

// The same with its data below `data_home` (XDG_DATA_HOME and HOME).
inline std::vector<std::string> program_environment_at(const std::filesystem::path& data_home,
                                                       const std::vector<std::string>& own = {}) {
  std::vector<std::string> entries{"XDG_DATA_HOME=" + data_home.string(), "HOME=" + data_home.string()};
  entries.insert(entries.end(), own.begin(), own.end());
  return program_environment(entries);
}

// The runner's whole environment with the free ports put in, then `own`.
inline std::vector<std::string> inherited_program_environment(const std::vector<std::string>& own = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  detail::put_entries(entries, free_port_settings());
  detail::put_entries(entries, own);
  return entries;
}

inline std::vector<std::string> inherited_program_environment(const std::map<std::string, std::string>& own) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : own) entries.push_back(name + "=" + value);
  return inherited_program_environment(entries);
}

// The null-terminated array that execve and posix_spawn take; it points into
// `entries`, which must outlive it.
inline std::vector<char*> environment_block(std::vector<std::string>& entries) {
  std::vector<char*> block;
  for (std::string& entry : entries) block.push_back(entry.data());
  block.push_back(nullptr);
  return block;
}

}  // namespace kw::testing
