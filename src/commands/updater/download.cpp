// download_installer and open_updates_dir: the installer streamed into
// `updates` under a temporary name, hashed while it is written, checked,
// and only then given its final name.
#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "platform/opener.h"
#include "commands/updater/updater.h"
#include "commands/updater/internal.h"

namespace kw::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kEventInterval{200};
constexpr uint64_t kEventBytes = 1 << 20;
constexpr std::string_view kCancelled = "下载已取消";

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         name.find("..") == std::string::npos;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

uint8_t percent_of(uint64_t bytes, uint64_t total) {
  if (total == 0) return 0;
  uint64_t scaled = bytes > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max()
                                                                      : bytes * 100;
  return static_cast<uint8_t>(std::min<uint64_t>(scaled / total, 100));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A cached installer whose digest is the expected one, reused as it is.
std::optional<DownloadInstallerResult> reuse_cached(shell::AppHandle& app, const fs::path& final_path,
                                                   const std::string& expected_sha256) {
  std::error_code ec;
  if (expected_sha256.empty() || !fs::exists(final_path, ec)) return std::nullopt;
  auto digest = file_sha256(final_path);
  if (!digest || !equal_ignoring_ascii_case(*digest, expected_sha256)) {
    remove_quietly(final_path);
    return std::nullopt;
  }
  uint64_t size = fs::file_size(final_path, ec);
  if (ec) size = 0;
  log::info(kUpdaterLog, "download_installer reuse cached {} ({} bytes)", final_path.string(), size);
  verified_installers(app).remember(final_path, *digest);
  return DownloadInstallerResult{final_path.string(), size, std::move(*digest)};
}

// The temporary file, the running digest and the progress events of one
// download.
class Receiver {
 public:
  Receiver(shell::AppHandle& app, const UpdaterEnvironment& env, fs::path tmp_path, uint64_t expected_size)
      : app_(app), env_(env), tmp_path_(std::move(tmp_path)), expected_size_(expected_size) {}

  // The head: the first event, then the temporary file. False ends the
  // exchange without its body (a status that is not 2xx, or no file).
  bool start(const platform::HttpHead& head) {
    status_ = head.status;
    if (head.status < 200 || head.status > 299) return false;
    total_ = expected_size_ != 0 ? expected_size_ : head.content_length.value_or(0);
    emit(0);
    fd_.emplace(::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_->valid()) {
      failure_ = "创建 tmp 失败: " + std::error_code(errno, std::generic_category()).message();
      fd_.reset();
      return false;
    }
    return true;
  }

  bool piece(std::string_view bytes) {
    // More than announced can only be a wrong file: stop before writing it.
    if (expected_size_ != 0 && bytes.size() > expected_size_ - bytes_) {
      failure_ = fmt::format("字节数不匹配:期望 {},实际 {}", expected_size_, bytes_ + bytes.size());
      return false;
    }
    if (auto ec = write_all(fd_->get(), bytes)) {
      failure_ = "写盘失败: " + ec.message();
      return false;
    }
    digest_.update(bytes);
    bytes_ += bytes.size();
    auto now = env_.steady_now();
    if (now - last_event_at_ >= kEventInterval || bytes_ - last_event_bytes_ >= kEventBytes) emit(bytes_);
    return true;
  }

  // Bytes that came just before the server went quiet are reported once
  // the event interval has passed: a stalled download shows what it has.
  void catch_up() {
    if (bytes_ != last_event_bytes_ && env_.steady_now() - last_event_at_ >= kEventInterval) emit(bytes_);
  }

  // Closes the file and sends the last event; the failure text when the
  // file could not be closed.
  std::optional<std::string> finish() {
    auto ec = fd_->close();
    fd_.reset();
    if (ec) return "写盘失败: " + ec.message();
    if (total_ == 0) total_ = bytes_;
    app_.emit(kDownloadProgressEvent, DownloadProgress{bytes_, total_, 100});
    return std::nullopt;
  }

  int status() const { return status_; }
  bool file_made() const { return fd_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }
  uint64_t bytes() const { return bytes_; }
  std::string digest() { return hex_lower(digest_.finish()); }

 private:
  void emit(uint64_t bytes) {
    app_.emit(kDownloadProgressEvent, DownloadProgress{bytes, total_, percent_of(bytes, total_)});
    last_event_at_ = env_.steady_now();
    last_event_bytes_ = bytes;
  }

  shell::AppHandle& app_;
  const UpdaterEnvironment& env_;
  fs::path tmp_path_;
  uint64_t expected_size_;
  int status_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t last_event_bytes_ = 0;
  std::chrono::steady_clock::time_point last_event_at_;
  std::optional<UniqueFd> fd_;
  std::optional<std::string> failure_;
  BackgroundSha256 digest_;
};

}  // namespace

Result<fs::path, std::string> updates_dir(shell::AppHandle& app) {
  auto root = app.data_root();
  if (!root) return err(std::move(root).error());
  fs::path dir = *root / "updates";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("创建 updates 目录失败: " + ec.message());
  return dir;
}

Result<DownloadInstallerResult, std::string> download_installer(shell::AppHandle& app, const std::string& url,
                                                                const std::string& expected_sha256,
                                                                uint64_t expected_size, const std::string& filename,
                                                                const std::optional<std::string>& download_id) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return err("仅支持 http(s) URL,收到: " + url);
  if (!is_plain_file_name(filename)) return err("文件名非法: " + filename);
  auto dir = updates_dir(app);
  if (!dir) return err(std::move(dir).error());
  fs::path final_path = *dir / filename;
  fs::path tmp_path = *dir / (filename + ".tmp");
  if (auto cached = reuse_cached(app, final_path, expected_sha256)) return std::move(*cached);
  verified_installers(app).forget(final_path);

  RunningDownloads::Mark running(running_downloads(app), download_id.value_or(""));
  if (running.cancelled()) return err(std::string(kCancelled));
  const auto& env = updater_environment(app);
  Receiver receiver(app, env, tmp_path, expected_size);
  platform::HttpOptions options{.ca_file = env.ca_file,
                                .stall = env.download_stall_timeout,
                                .now = env.steady_now,
                                .cancelled = [&running] { return running.cancelled(); },
                                .tick = [&receiver] { receiver.catch_up(); }};
  platform::HttpRequest request;
  request.url = url;
  auto exchanged = platform::http_exchange(
      options, request,
      [&](const platform::HttpHead& head) { return receiver.start(head); },
      [&](std::string_view piece, std::string&) { return receiver.piece(piece); });
  auto fail_with_tmp = [&](std::string text) {
    remove_quietly(tmp_path);
    return err(std::move(text));
  };
  if (!exchanged) {
    const auto& failure = exchanged.error();
    if (failure.cancelled) return fail_with_tmp(std::string(kCancelled));
    switch (failure.phase) {
      case platform::HttpError::Phase::Setup: return err("构造 HTTP 客户端失败: " + failure.message);
      case platform::HttpError::Phase::Request: return err("请求失败: " + failure.message);
      case platform::HttpError::Phase::Body:
        if (receiver.failure()) return fail_with_tmp(*receiver.failure());
        return fail_with_tmp("流式读取失败: " + failure.message);
    }
  }
  if (receiver.failure()) return err(*receiver.failure());
  if (!receiver.file_made()) return err(fmt::format("下载 HTTP {}: {}", platform::http_status_text(receiver.status()), url));

  if (auto closed = receiver.finish()) return fail_with_tmp(*closed);
  uint64_t bytes = receiver.bytes();
  std::string digest = receiver.digest();
  if (expected_size != 0 && expected_size != bytes) {
    return fail_with_tmp(fmt::format("字节数不匹配:期望 {},实际 {}", expected_size, bytes));
  }
  if (!expected_sha256.empty() && !equal_ignoring_ascii_case(digest, expected_sha256)) {
    return fail_with_tmp(fmt::format("SHA-256 不匹配:期望 {},实际 {}", expected_sha256, digest));
  }
  std::error_code ec;
  fs::rename(tmp_path, final_path, ec);
  if (ec) return fail_with_tmp("rename 失败: " + ec.message());
  log::info(kUpdaterLog, "download_installer ok {} ({} bytes, sha256={})", final_path.string(), bytes, digest);
  if (!expected_sha256.empty()) verified_installers(app).remember(final_path, digest);
  return DownloadInstallerResult{final_path.string(), bytes, std::move(digest)};
}

Result<std::string, std::string> open_updates_dir(shell::AppHandle& app) {
  auto dir = updates_dir(app);
  if (!dir) return err(std::move(dir).error());
  auto opened = updater_environment(app).open_with_default(*dir);
  if (!opened) return err("打开目录失败: " + opened.error());
  return dir->string();
}

}  // namespace kw::commands
