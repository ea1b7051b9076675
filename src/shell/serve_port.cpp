/*
 * Reads back a port number kept in a small file and removes that file on request. Forgetting goes
 * through the same strict read, so a file that holds a different port, or no port, is left alone.
 */
#include "shell/serve_port.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace kw::shell {

namespace fs = std::filesystem;

std::optional<int> kept_serve_port(const fs::path& data_root) {
  std::ifstream in(data_root / kServePortFile, std::ios::binary);
  if (!in) return std::nullopt;
  // A port and its line end fit in eight bytes; a longer file holds no port.
  std::string text(9, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() == static_cast<std::streamsize>(text.size())) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be one number in range: "8080\n" gives 8080, while "80 80" stops at the
  // space and "70000" exceeds 65535, so both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::error_code forget_serve_port(const fs::path& data_root, int port) {
  if (kept_serve_port(data_root) != port) return {};
  std::error_code ec;
  fs::remove(data_root / kServePortFile, ec);
  return ec;
}

}  // namespace kw::shell
