// check_for_update: one POST to the platform server, its envelope checked,
// its decision handed back.
#include <fmt/format.h>

#include "commands/updater/updater.h"
#include "common/unicode_text.h"
#include "shell/platform_server.h"

namespace kw::commands {

namespace {

constexpr std::string_view kCheckPath = "/api/v1/version/check";

// The base without surrounding white space and trailing slashes, or the
// refusal text.
Result<std::string, std::string> checked_server_base(const std::string& server_base) {
  std::string_view base = trim_white_space(server_base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || base.front() == '/') return err("无效的 serverBase: " + server_base);
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return err("serverBase 须为 http(s) URL: " + std::string(base));
  }
  return std::string(base);
}

std::string check_body(const VersionCheckInvokeRequest& req) {
  return records::to_json_text(VersionCheckBody{.channel = req.channel,
                                                .current_version = req.current_version,
                                                .device_id = req.device_id,
                                                .platform = req.platform,
                                                .tags = req.tags});
}

std::string reply_too_long_text(size_t limit) { return fmt::format("响应超过 {} 字节的上限", limit); }

}  // namespace

Result<VersionCheckInvokeResponse, std::string> check_for_update(shell::AppHandle& app,
                                                                 const VersionCheckInvokeRequest& req) {
  auto base = checked_server_base(req.server_base);
  if (!base) return err(std::move(base).error());
  const auto& env = updater_environment(app);
  std::string url = *base + std::string(kCheckPath);
  platform::HttpOptions options{.ca_file = env.ca_file, .total = env.check_timeout, .now = env.steady_now};
  platform::HttpRequest request{.method = "POST",
                                .url = url,
                                .headers = {"Content-Type: application/json"},
                                .body = check_body(req)};
  // The server this program started answers only with the run's secret.
  if (auto secret = shell::platform_secret_header(app, url); !secret.empty()) request.headers.push_back(secret);
  std::string body;
  bool read_body = false;
  bool too_long = false;
  // The reply is refused at the first piece past the limit (or at once when
  // its length says so), never held whole.
  auto exchanged = platform::http_exchange(
      options, request,
      [&](const platform::HttpHead& head) {
        read_body = head.status >= 200 && head.status <= 299;
        too_long = read_body && head.content_length.value_or(0) > env.check_reply_limit;
        return read_body && !too_long;
      },
      [&](std::string_view piece, std::string& stop_reason) {
        if (piece.size() > env.check_reply_limit - body.size()) {
          stop_reason = reply_too_long_text(env.check_reply_limit);
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!exchanged) {
    const auto& failure = exchanged.error();
    switch (failure.phase) {
      case platform::HttpError::Phase::Setup: return err("构造 HTTP 客户端失败: " + failure.message);
      case platform::HttpError::Phase::Request: return err("版本检查请求失败: " + failure.message);
      case platform::HttpError::Phase::Body: return err("解析版本检查响应失败: " + failure.message);
    }
  }
  if (too_long) return err("解析版本检查响应失败: " + reply_too_long_text(env.check_reply_limit));
  if (!read_body) return err(fmt::format("版本检查 HTTP {} ({})", platform::http_status_text(exchanged->status), url));

  // The reader's own refusal stays internal: the page sees the client's text.
  // A value of the wrong kind anywhere refuses the whole reply.
  auto envelope = records::from_json_text<VersionCheckAjaxEnvelope>(body);
  if (!envelope) return err(std::string("解析版本检查响应失败: error decoding response body"));
  if (envelope->code != 0) {
    if (envelope->msg) return err(std::move(*envelope->msg));
    return err(fmt::format("版本检查失败 code={}", envelope->code));
  }
  if (!envelope->data) return err(std::string("版本检查响应缺少 data 字段"));
  return std::move(*envelope->data);
}

}  // namespace kw::commands
