/*
 * Appends one timestamped entry to the log under the data root, creating the directory first, and
 * hands the first failing step back as an error code.
 */
#include "shell/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/time.h"
#include "common/unique_fd.h"

namespace kw {

namespace {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<std::filesystem::path, std::error_code> append_crash_log(const std::filesystem::path& data_root,
                                                               std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) return err(ec);
  auto path = data_root / "crash.log";
  std::string entry = "=== " + now_rfc3339() + " ===\n";
  entry.append(message);
  entry += "\n\n";
  // O_APPEND makes writes land at the current end of the file, so earlier entries stay. The mode
  // 0644 matters only when this call creates the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return err(last_os_error());
  if (auto written = write_all(fd.get(), entry)) return err(written);
  return path;
}

}  // namespace kw
