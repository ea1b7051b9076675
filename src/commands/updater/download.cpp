// download_installer and open_updates_dir: the installer streamed into a
// temporary file of its own in `updates`, hashed while it is written,
// checked, and only then given its final name; and the start-up upkeep that
// removes the temporary files of downloads a killed program left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "platform/opener.h"
#include "shell/platform_server.h"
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

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// A download's temporary file is ".kw-download.." and a UUID: no installer
// can take such a name (a file name with ".." is refused), so the upkeep
// never mistakes a downloaded installer for one.
constexpr std::string_view kTempPrefix = ".kw-download..";

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

bool is_download_temp_name(std::string_view name) {
  return name.starts_with(kTempPrefix) && is_uuid_text(name.substr(kTempPrefix.size()));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The temporary file of one download: made exclusively under a fresh name,
// locked for its whole life (so the upkeep of another copy of the program
// passes it over), and removed when it goes away unless it was placed.
class DownloadTemp {
 public:
  static Result<DownloadTemp, std::string> create(const fs::path& dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path path = dir / (std::string(kTempPrefix) + new_uuid_v4());
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;
        return err(errno_text());
      }
      DownloadTemp temp(std::move(path), std::move(fd));
      while (::flock(temp.fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return err(errno_text());
      }
      // An upkeep that opened the file before the lock was taken may have
      // removed it: then it is nobody's, and another name is taken.
      struct stat st {};
      if (::fstat(temp.fd_.get(), &st) != 0) return err(errno_text());
      if (st.st_nlink == 0) {
        temp.placed_ = true;
        continue;
      }
      return temp;
    }
    return err(std::make_error_code(std::errc::file_exists).message());
  }

  DownloadTemp(DownloadTemp&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), placed_(std::exchange(other.placed_, true)) {}
  DownloadTemp& operator=(DownloadTemp&&) = delete;
  ~DownloadTemp() {
    if (!placed_) remove_own();
  }

  int fd() const { return fd_.get(); }

  // Makes the written bytes durable, checks that the file is still this
  // download's with `bytes` in it, and renames it to `final_path`.
  Result<void, std::string> place(const fs::path& final_path, uint64_t bytes) {
    if (::fsync(fd_.get()) != 0) return err("写盘失败: " + errno_text());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return err("写盘失败: " + errno_text());
    if (st.st_nlink == 0 || static_cast<uint64_t>(st.st_size) != bytes) {
      return err(fmt::format("写盘失败: 临时文件已被改动(应有 {} 字节,实有 {} 字节)", bytes, st.st_size));
    }
    std::error_code ec;
    fs::rename(path_, final_path, ec);
    if (ec) return err("rename 失败: " + ec.message());
    placed_ = true;
    return {};
  }

 private:
  DownloadTemp(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Only the file this download made: the name is checked to still be it.
  void remove_own() {
    struct stat mine {}, named {};
    if (fd_.valid() && ::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        same_file(mine, named)) {
      ::unlink(path_.c_str());
    }
  }

  fs::path path_;
  UniqueFd fd_;
  bool placed_ = false;
};

// Removes `name` in `dir` when it is a regular file that no running
// download holds locked.
void remove_if_abandoned(const fs::path& dir, const std::string& name) {
  fs::path path = dir / name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat opened {}, named {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a download under way
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return;
  if (::unlink(path.c_str()) == 0) {
    log::info(kUpdaterLog, "removed the temporary file of an unfinished download {} ({} bytes)", path.string(),
              opened.st_size);
  }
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

std::string over_limit_text(uint64_t limit) { return fmt::format("安装包超过 {} 字节的上限,下载已停止", limit); }

// The temporary file, the running digest and the progress events of one
// download.
class Receiver {
 public:
  Receiver(shell::AppHandle& app, const UpdaterEnvironment& env, fs::path dir, uint64_t expected_size)
      : app_(app), env_(env), dir_(std::move(dir)), expected_size_(expected_size) {}

  // The head: the first event, then the temporary file. False ends the
  // exchange without its body (a status that is not 2xx, a length past the
  // limit, or no file).
  bool start(const platform::HttpHead& head) {
    status_ = head.status;
    if (head.status < 200 || head.status > 299) return false;
    if (expected_size_ == 0 && head.content_length.value_or(0) > env_.download_limit) {
      failure_ = over_limit_text(env_.download_limit);
      return false;
    }
    total_ = expected_size_ != 0 ? expected_size_ : head.content_length.value_or(0);
    emit(0);
    auto temp = DownloadTemp::create(dir_);
    if (!temp) {
      failure_ = "创建 tmp 失败: " + temp.error();
      return false;
    }
    temp_.emplace(std::move(temp).value());
    return true;
  }

  bool piece(std::string_view bytes) {
    // More than announced can only be a wrong file: stop before writing it.
    if (expected_size_ != 0 && bytes.size() > expected_size_ - bytes_) {
      failure_ = fmt::format("字节数不匹配:期望 {},实际 {}", expected_size_, bytes_ + bytes.size());
      return false;
    }
    if (bytes.size() > env_.download_limit - bytes_) {
      failure_ = over_limit_text(env_.download_limit);
      return false;
    }
    if (auto ec = write_all(temp_->fd(), bytes)) {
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

  // The last event, sent before the checks so that a download that fails
  // them still ends at 100 %.
  void finish() {
    if (total_ == 0) total_ = bytes_;
    app_.emit(kDownloadProgressEvent, DownloadProgress{bytes_, total_, 100});
  }

  // Gives the temporary file the final name; the failure text otherwise.
  Result<void, std::string> place(const fs::path& final_path) { return temp_->place(final_path, bytes_); }

  int status() const { return status_; }
  bool file_made() const { return temp_.has_value(); }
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
  fs::path dir_;
  uint64_t expected_size_;
  int status_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t last_event_bytes_ = 0;
  std::chrono::steady_clock::time_point last_event_at_;
  std::optional<DownloadTemp> temp_;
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
  const auto& env = updater_environment(app);
  if (expected_size > env.download_limit) {
    return err(fmt::format("安装包大小 {} 超过 {} 字节的上限,不会下载", expected_size, env.download_limit));
  }
  auto dir = updates_dir(app);
  if (!dir) return err(std::move(dir).error());
  fs::path final_path = *dir / filename;

  RunningDownloads::Mark running(running_downloads(app), download_id.value_or(""));
  // A download of the same name already running (a second tab) is waited
  // for; what it placed is then reused when it has the expected digest.
  if (!running.hold_name(final_path)) return err(std::string(kCancelled));
  if (auto cached = reuse_cached(app, final_path, expected_sha256)) return std::move(*cached);
  verified_installers(app).forget(final_path);

  Receiver receiver(app, env, *dir, expected_size);
  platform::HttpOptions options{.ca_file = env.ca_file,
                                .stall = env.download_stall_timeout,
                                .now = env.steady_now,
                                .cancelled = [&running] { return running.cancelled(); },
                                .tick = [&receiver] { receiver.catch_up(); }};
  platform::HttpRequest request;
  request.url = url;
  if (auto secret = shell::platform_secret_header(app, url); !secret.empty()) request.headers.push_back(secret);
  auto exchanged = platform::http_exchange(
      options, request,
      [&](const platform::HttpHead& head) { return receiver.start(head); },
      [&](std::string_view piece, std::string&) { return receiver.piece(piece); });
  if (!exchanged) {
    const auto& failure = exchanged.error();
    if (failure.cancelled) return err(std::string(kCancelled));
    switch (failure.phase) {
      case platform::HttpError::Phase::Setup: return err("构造 HTTP 客户端失败: " + failure.message);
      case platform::HttpError::Phase::Request: return err("请求失败: " + failure.message);
      case platform::HttpError::Phase::Body:
        if (receiver.failure()) return err(*receiver.failure());
        return err("流式读取失败: " + failure.message);
    }
  }
  if (receiver.failure()) return err(*receiver.failure());
  if (!receiver.file_made()) return err(fmt::format("下载 HTTP {}: {}", platform::http_status_text(receiver.status()), url));

  receiver.finish();
  uint64_t bytes = receiver.bytes();
  std::string digest = receiver.digest();
  if (expected_size != 0 && expected_size != bytes) {
    return err(fmt::format("字节数不匹配:期望 {},实际 {}", expected_size, bytes));
  }
  if (!expected_sha256.empty() && !equal_ignoring_ascii_case(digest, expected_sha256)) {
    return err(fmt::format("SHA-256 不匹配:期望 {},实际 {}", expected_sha256, digest));
  }
  if (auto placed = receiver.place(final_path); !placed) return err(std::move(placed).error());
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

void remove_leftover_downloads(shell::AppHandle& app) {
  auto root = app.data_root();
  if (!root) return;
  fs::path dir = *root / "updates";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_download_temp_name(name)) remove_if_abandoned(dir, name);
  }
}

}  // namespace kw::commands
