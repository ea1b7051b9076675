/*
 * Answers desktop requests by checking their input and then calling the platform layer, which
 * opens addresses and paths, reads the clipboard and starts processes. The two resource commands
 * share a look-up that passes the profile guard, reads the row and hands over the database lock,
 * which they hold until the desktop call returns. Paths are tested on disk first, so a missing
 * file gets its own message instead of the opener's. Failures come back as text, and the
 * registration at the end ties the functions to the argument names the page sends.
 */
#include "commands/system.h"

#include <cstdlib>
#include <utility>
#include <system_error>

#include "commands/profile_guard.h"
#include "platform/clipboard.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "shell/platform_server.h"
#include "shell/sidecar.h"
#include "store/files.h"

namespace kw::commands {

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what lets other files link to it.
const std::string_view kAppVersion = KW_APP_VERSION;

namespace fs = std::filesystem;

namespace {

// Fixed when the program is built, not asked of the running machine. health() reports it as the
// target.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// The same choice as build_arch in another spelling, "x64" for "x86_64", so the two are not
// interchangeable.
constexpr std::string_view platform_arch() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

constexpr std::string_view kOllamaDownloadPage = "https://ollama.com/download";

// Length of the Unicode white-space character that starts `s`, or 0.
size_t white_space_prefix(std::string_view s) {
  // In UTF-8 the first two entries take two bytes and the others three, which is why
  // white_space_suffix looks at no more than three bytes.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
      "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  for (auto w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Tries the last one, two and three bytes, and accepts a tail only when the whole of it is one
// white-space character. For "a" followed by U+3000, which ends in the bytes E3 80 80, the tails
// 80 and 80 80 match nothing, and the third try returns 3.
size_t white_space_suffix(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

// Each pass removes at least one byte, so both loops end, and text made only of white space
// becomes empty. The result points into the caller's text and must not outlive it.
std::string_view trim_unicode_white_space(std::string_view s) {
  while (size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

// The markers that make a clipboard failure an empty list: the clipboard
// holds no file list, or is busy.
bool means_no_file_list(const std::string& diagnostic) {
  // One marker anywhere in the text is enough, and the comparison is case-sensitive.
  for (std::string_view marker :
       {"FORMAT", "ERROR_CLIPBOARD", "not available", "1168", "ERROR_NOT_FOUND", "找不到元素"}) {
    if (diagnostic.find(marker) != std::string::npos) return true;
  }
  return false;
}

using DbLock = decltype(std::declval<AppState&>().db.lock().value());

// A resource's kind and name, read under the database lock, which the
// caller keeps until it returns (the stored file may be renamed on the way).
struct StoredResource {
  DbLock lock;
  // Comes from the same session as the row, so paths built from it belong to the profile that was
  // queried.
  fs::path profile_dir;
  std::string kind;
  std::string name;
};

// The profile guard first, then the lock and the look-up.
Result<StoredResource, std::string> look_up_resource(shell::AppHandle& app, AppState& state,
                                                     const std::string& workspace_id, const std::string& resource_id) {
  auto session = open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  // Used for a failed prepare, bind or step as well as for a missing row, so the caller sees one
  // text for all four.
  auto not_found = [&] { return err("resource not found: workspace=" + workspace_id + ", id=" + resource_id); };
  auto stmt = session->db().prepare_cached("SELECT kind, name FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt) return not_found();
  if (!stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return not_found();
  auto row = stmt->step();
  if (!row || !*row) return not_found();
  std::string kind = stmt->get_text(0);
  std::string name = stmt->get_text(1);
  // Moving the lock keeps it held after `session` is gone. Left in the session, it would be
  // released on return, before the caller uses the path.
  return StoredResource{std::move(session->lock), std::move(session->profile_dir), std::move(kind), std::move(name)};
}

// Follows symbolic links, so a link to nothing counts as absent, as does a path that may not be
// queried. Files and folders both pass.
bool has_metadata(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

}  // namespace

// `ok` is constant: that an answer arrives at all is the sign of health.
HealthInfo health() { return HealthInfo{true, "kestrelwin-shell", std::string(kAppVersion), std::string(build_arch())}; }

std::string get_platform_id() { return "desktop-linux-" + std::string(platform_arch()); }

// Three prefixes pass, "mailto:" among them, in lower case only. Trimming comes first, so a
// leading U+3000 does not cause a refusal. The result is a copy, since `trimmed` is only a view of
// the caller's text.
Result<std::string, std::string> checked_external_url(std::string_view url) {
  std::string_view trimmed = trim_unicode_white_space(url);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://") && !trimmed.starts_with("mailto:")) {
    return err("仅允许 http(s) 协议,收到: " + std::string(trimmed));
  }
  return std::string(trimmed);
}

Status open_external_url(const std::string& url) {
  auto checked = checked_external_url(url);
  if (!checked) return err(std::move(checked).error());
  // Opens the checked copy, not `url`, so what was tested is exactly what the desktop receives.
  auto opened = platform::open_url(*checked);
  if (!opened) return err("打开 URL 失败: " + opened.error());
  return {};
}

Status open_path_in_explorer(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(status)) return err("path does not exist: " + path);
  // Reuses the status from the existence test. It follows links, so a link to a folder is opened
  // as a folder.
  auto shown = fs::is_directory(status) ? platform::open_path(path) : platform::reveal_path(path);
  if (!shown) return err("open path '" + path + "': " + shown.error());
  return {};
}

Result<platform::FileList, std::string> read_clipboard_files(shell::AppHandle& app) {
  auto* clipboard = app.try_state<platform::Clipboard>();
  // A shell without a clipboard, or one with no reader set, answers an empty list, not an error.
  if (!clipboard || !clipboard->read_files) return platform::FileList{};
  auto files = clipboard->read_files();
  if (files) return files;
  // Failures that only mean there are no files become an empty list; what remains is reported as
  // an error.
  if (means_no_file_list(files.error())) return platform::FileList{};
  return err("read clipboard CF_HDROP failed: " + files.error());
}

// Keeps just the paths of read_clipboard_files, so both commands treat failures alike.
Result<std::vector<std::string>, std::string> read_clipboard_file_paths(shell::AppHandle& app) {
  auto files = read_clipboard_files(app);
  if (!files) return err(std::move(files).error());
  return std::move(files->paths);
}

std::string open_failed_message(const fs::path& path, const std::string& error) {
  return "failed to open '" + path.string() + "' with system default app: " + error;
}

std::string reveal_failed_message(const std::string& error) { return "failed to reveal file: " + error; }

Status open_resource_in_local_app(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                  const std::string& resource_id) {
  // `found` owns the database lock and lives to the end of the function, so the name read here
  // still fits the file when it is opened.
  auto found = look_up_resource(app, state, workspace_id, resource_id);
  if (!found) return err(std::move(found).error());
  if (found->kind != "file") return err("open_resource_in_local_app: only file kind supported, got " + found->kind);
  fs::path blob = store::resolve_blob_path(found->profile_dir, workspace_id, resource_id, found->name);
  if (!has_metadata(blob)) return err("blob file missing on disk: " + blob.string());
  auto opened = platform::open_path(blob);
  if (!opened) return err(open_failed_message(blob, opened.error()));
  return {};
}

Status reveal_resource_in_file_manager(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                       const std::string& resource_id) {
  auto found = look_up_resource(app, state, workspace_id, resource_id);
  if (!found) return err(std::move(found).error());
  if (found->kind != "file" && found->kind != "folder") {
    return err("reveal_resource_in_file_manager: unsupported kind " + found->kind);
  }
  fs::path workspace_dir = found->profile_dir / "workspaces" / workspace_id;
  fs::path blob_dir = workspace_dir / ".torva" / "blobs" / resource_id;
  // Filled by one of the two branches below, so both share a single failure message.
  Result<void, std::string> shown;
  if (found->kind == "file") {
    // The file on disk carries the sanitised name, so the raw name from the row cannot be used for
    // the path.
    fs::path blob = blob_dir / store::sanitize_file_name(found->name);
    if (!has_metadata(blob)) return err("blob file missing on disk: " + blob.string());
    shown = platform::reveal_path(blob);
  } else {
    // A folder resource may have no blob folder of its own; the workspace folder is opened then,
    // and nothing is reported as missing.
    shown = platform::open_path(has_metadata(blob_dir) ? blob_dir : workspace_dir);
  }
  if (!shown) return err(reveal_failed_message(shown.error()));
  return {};
}

std::optional<fs::path> find_ollama(const char* local_app_data, const char* path_var) {
  // A null or empty value skips this place and goes on to PATH.
  if (local_app_data && *local_app_data) {
    fs::path candidate = fs::path(local_app_data) / "Programs" / "Ollama" / "ollama";
    if (has_metadata(candidate)) return candidate;
  }
  if (!path_var) return std::nullopt;
  std::string_view rest(path_var);
  // Takes one part per turn. For "/usr/bin::bin:/opt" it tries /usr/bin, skips the empty part and
  // "bin", then tries /opt.
  while (true) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    if (!part.empty() && part.front() == '/') {
      fs::path candidate = fs::path(part) / "ollama";
      if (has_metadata(candidate)) return candidate;
    }
    // Tested after the probe, so the last part, which has no colon behind it, is still searched.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::string, std::string> start_ollama_service() {
  // getenv gives null for an unset variable, which find_ollama accepts for both arguments.
  auto program = find_ollama(std::getenv("LOCALAPPDATA"), std::getenv("PATH"));
  if (!program) return err("未找到 ollama 可执行文件,请先从 " + std::string(kOllamaDownloadPage) + " 下载安装");
  auto started = platform::spawn_detached(*program, {"serve"});
  if (!started) return err("启动 ollama serve 失败: " + started.error());
  // Says that the process was started; whether the server already answers is not checked.
  return "已启动 " + program->string();
}

// Arguments bind by position, so each list must keep the order of its function's parameters.
// "workspaceId" and "resourceId" are both strings, and a swap would compile unnoticed.
void register_system_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  using shell::state;
  d.add(shell::command("health", Mode::Sync, [] { return health(); }));
  d.add(shell::command("get_platform_id", Mode::Sync, [] { return get_platform_id(); }));
  // The page asks rather than keeping its own copy, so both sides always talk
  // to the same platform server, and the page to its own program's helpers
  // only.
  d.add(shell::command("get_platform_base", Mode::Sync, shell::platform_base, app()));
  d.add(shell::command("get_backend_base", Mode::Sync, shell::backend_base, app()));
  d.add(shell::command("open_external_url", Mode::Sync, open_external_url, arg<std::string>("url")));
  d.add(shell::command("open_path_in_explorer", Mode::Sync, open_path_in_explorer, arg<std::string>("path")));
  d.add(shell::command("read_clipboard_file_paths", Mode::Sync, read_clipboard_file_paths, app()));
  d.add(shell::command("read_clipboard_files", Mode::Sync, read_clipboard_files, app()));
  d.add(shell::command("open_resource_in_local_app", Mode::Sync, open_resource_in_local_app, app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("reveal_resource_in_file_manager", Mode::Sync, reveal_resource_in_file_manager, app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("start_ollama_service", Mode::Sync, start_ollama_service));
}

}  // namespace kw::commands
