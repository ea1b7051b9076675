// launch_installer: hands a verified installer over to a detached wrapper
// script and ends the application shortly after; any file of a type this
// machine does not hand over is refused.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "commands/updater/updater.h"
#include "commands/updater/internal.h"
#include "commands/updater/scripts.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace kw::commands {

namespace fs = std::filesystem;
using handover::InstallerKind;

namespace {

constexpr std::chrono::milliseconds kExitDelay{800};

bool ends_with_ascii_no_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

// Written exclusively and readable by the user only: the temporary folder
// is shared with other users.
Result<void, std::string> write_script(const fs::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return err(std::error_code(errno, std::generic_category()).message());
  if (auto ec = write_all(fd.get(), text)) return err(ec.message());
  if (auto ec = fd.close()) return err(ec.message());
  return {};
}

struct VerifiedFile {
  fs::path resolved;
  std::string sha256;
};

// The file's resolved path and digest when it lies in `updates` and its
// digest is the one a download checked in this run.
std::optional<VerifiedFile> verified_file(shell::AppHandle& app, const std::string& path) {
  auto dir = updates_dir(app);
  if (!dir) return std::nullopt;
  std::error_code file_ec, dir_ec;
  fs::path canonical = fs::canonical(fs::path(path), file_ec);
  fs::path updates = fs::canonical(*dir, dir_ec);
  if (file_ec || dir_ec || canonical.parent_path() != updates) return std::nullopt;
  auto recorded = verified_installers(app).digest_of(canonical);
  if (!recorded) return std::nullopt;
  auto digest = file_sha256(canonical);
  if (!digest || *digest != *recorded) return std::nullopt;
  return VerifiedFile{std::move(canonical), std::move(*digest)};
}

// The kind of installer at `path` when this machine hands that type over.
std::optional<InstallerKind> handed_over_kind(std::string_view path, const std::vector<std::string>& types) {
  for (const auto& [type, kind] : {std::pair{"msi", InstallerKind::Msi}, std::pair{"exe", InstallerKind::Nsis}}) {
    if (ends_with_ascii_no_case(path, fmt::format(".{}", type)) && std::ranges::find(types, type) != types.end()) {
      return kind;
    }
  }
  return std::nullopt;
}

struct KindTexts {
  std::string_view prefix;          // file names in the temporary folder
  std::string_view name;            // "MSI" / "NSIS" in errors and logs
  std::string_view installer_word;  // "msi" / "exe" in the log line
  std::string_view warn_launch;
  std::string_view warn_report;
};

const KindTexts& texts_of(InstallerKind kind) {
  static const KindTexts msi{"kw-msi-", "MSI", "msi", "write kw-launch ps1 failed: {}",
                             "write install-report ps1 failed: {}"};
  static const KindTexts nsis{"kw-nsis-", "NSIS", "exe", "write nsis kw-launch ps1 failed: {}",
                              "write nsis install-report ps1 failed: {}"};
  return kind == InstallerKind::Msi ? msi : nsis;
}

// `/S` and `/D=<folder of the target>`, or `/S` alone without a folder.
std::vector<std::string> nsis_arguments(const fs::path& target_exe) {
  fs::path folder = target_exe.parent_path();
  if (target_exe.empty() || folder.empty()) return {"/S"};
  return {"/S", "/D=" + folder.string()};
}

void schedule_app_exit(shell::AppHandle& app, std::string_view kind_name) {
  app.spawn([&app, kind_name] {
    std::this_thread::sleep_for(kExitDelay);
    log::info(kUpdaterLog, "launch_installer triggering app.exit(0) so {} can replace files", kind_name);
    app.request_exit(0);
  });
}

// `installer` is the verified file; the scripts run it by its resolved path
// and check its digest again right before.
Result<void, std::string> hand_over(shell::AppHandle& app, InstallerKind kind, const VerifiedFile& verified,
                                    const std::optional<InstallerReportContext>& report_ctx) {
  const auto& env = updater_environment(app);
  const auto& t = texts_of(kind);
  auto target = env.current_exe();
  if (!target) return err("获取 current_exe 失败: " + target.error());
  auto tmp = env.temp_dir();
  if (!tmp) return err("创建 temp 目录失败: " + tmp.error());
  std::error_code ec;
  fs::create_directories(*tmp, ec);
  if (ec) return err("创建 temp 目录失败: " + ec.message());

  if (auto can = env.can_start_hidden(fs::path(kHandOverShell)); !can) {
    return err(fmt::format("spawn {} wrapper.ps1 失败: {}", t.name, can.error()));
  }

  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(env.wall_now().time_since_epoch()).count();
  std::string id = std::to_string(since_epoch < 0 ? 0 : since_epoch);
  auto name = [&](std::string_view what, std::string_view ext) {
    return *tmp / fmt::format("{}{}-{}.{}", t.prefix, what, id, ext);
  };
  fs::path wrapper = name("wrapper", "ps1");
  fs::path launcher = name("launch", "ps1");
  fs::path report = name("report", "ps1");
  fs::path wrapper_log = name("wrapper", "log");
  fs::path install_log = name("install", "log");
  std::string target_text = target->string();
  const handover::HandOverTarget installer{verified.resolved.string(), verified.sha256, ::getpid()};

  handover::ScriptStep launch = handover::launch_step(kind, launcher.string());
  if (auto written = write_script(launcher, handover::build_launcher_script(report_ctx, target_text)); !written) {
    log::warn(kUpdaterLog, fmt::runtime(t.warn_launch), written.error());
    launch = handover::fallback_launch_step(target_text);
  }
  std::optional<handover::ScriptStep> report_step;
  if (report_ctx) {
    if (auto written = write_script(report, handover::build_install_report_script(*report_ctx)); !written) {
      log::warn(kUpdaterLog, fmt::runtime(t.warn_report), written.error());
    } else {
      report_step = handover::report_step(kind, report.string());
    }
  }
  std::string script =
      kind == InstallerKind::Msi
          ? handover::build_msi_wrapper(wrapper_log.string(), install_log.string(), installer, report_step, launch)
          : handover::build_nsis_wrapper(wrapper_log.string(), installer, nsis_arguments(*target), report_step,
                                         target_text, launch);
  if (auto written = write_script(wrapper, script); !written) {
    return err(fmt::format("写 {} wrapper.ps1 失败: {}", t.name, written.error()));
  }
  log::info(kUpdaterLog, "launch_installer wrote {} wrapper {} for {} {} target_exe {}", t.name, wrapper.string(),
            t.installer_word, installer.installer, target_text);

  auto started = env.start_hidden(fs::path(kHandOverShell), {"/c", "start", "/b", "powershell", "-NoProfile",
                                                     "-NonInteractive", "-WindowStyle", "Hidden", "-ExecutionPolicy",
                                                     "Bypass", "-File", wrapper.string()});
  if (!started) return err(fmt::format("spawn {} wrapper.ps1 失败: {}", t.name, started.error()));
  log::info(kUpdaterLog, "launch_installer {} wrapper scheduled, exiting main app in 800ms...", t.name);
  schedule_app_exit(app, t.name);
  return {};
}

}  // namespace

Result<void, std::string> launch_installer(shell::AppHandle& app, const std::string& path,
                                           const std::optional<InstallerReportContext>& report_ctx) {
  std::error_code ec;
  auto entry = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(entry)) return err("安装包不存在: " + path);
  auto verified = verified_file(app, path);
  if (!verified) return err("安装包未经本次下载校验,拒绝启动: " + path);
  // A script or archive handed to the desktop would run, or merely open,
  // while the person is told the installer started.
  auto kind = handed_over_kind(verified->resolved.string(), updater_environment(app).installer_types());
  if (!kind) return err("此平台不能启动这种安装包: " + path);
  return hand_over(app, *kind, *verified, report_ctx);
}

}  // namespace kw::commands
