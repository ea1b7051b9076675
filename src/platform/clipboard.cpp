#include "platform/clipboard.h"

#include <glib.h>

#include <memory>

namespace kw::platform {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void append_file_path(std::string_view uri, std::vector<std::string>& out) {
  if (uri.empty() || uri.front() == '#') return;
  std::string owned(uri);
  GError* error = nullptr;
  std::unique_ptr<char, decltype(&g_free)> path(g_filename_from_uri(owned.c_str(), nullptr, &error), g_free);
  if (error) g_error_free(error);
  if (path && *path.get() == '/') out.emplace_back(path.get());
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : lines_of(text)) append_file_path(line, out);
  return out;
}

std::vector<std::string> paths_from_gnome_copied_files(std::string_view text) {
  auto lines = lines_of(text);
  std::vector<std::string> out;
  if (lines.empty() || (lines.front() != "copy" && lines.front() != "cut")) return out;
  for (size_t i = 1; i < lines.size(); ++i) append_file_path(lines[i], out);
  return out;
}

}  // namespace kw::platform
