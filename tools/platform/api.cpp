/*
 * Turns request bodies and headers into checked values and results into the JSON envelope. The
 * body readers return either a value or an ApiError, which reply_error writes out with its own
 * HTTP status, while reply_ok always sends status 200 and code 0. read_object comes first, and the
 * field readers then work on the object it returns.
 */
#include "api.h"

#include "common/log.h"
#include "json/reader.h"
#include "json/writer.h"

namespace kw::platform_server {

namespace {
constexpr const char* kLogTarget = "kestrelwin_platform::api";
}

ApiError internal_error(std::string_view what) {
  log::error(kLogTarget, "internal failure: {}", what);
  return ApiError{500, "服务器内部错误", 500};
}

ApiError internal_error(const sqlite::Error& e) { return internal_error(fmt::format("{} (SQLite {})", e.message, e.code)); }

std::string envelope(int code, std::string_view msg, const json::Value* data) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.i64(code);
  w.key("msg");
  w.string(msg);
  // A null pointer leaves the "data" member out altogether, as error replies do; a JSON null
  // passed by address would still be written.
  if (data) {
    w.key("data");
    w.value(*data);
  }
  w.end_object();
  return out;
}

void reply_ok(http::Response& res, const json::Value& data) {
  res.status = 200;
  res.set_content(envelope(0, "ok", &data), "application/json; charset=utf-8");
}

void reply_error(http::Response& res, const ApiError& e) {
  res.status = e.http_status;
  res.set_content(envelope(e.code, e.msg, nullptr), "application/json; charset=utf-8");
}

ApiResult<json::Object> read_object(const http::Request& req, size_t cap) {
  if (req.body.size() > cap) {
    return err(ApiError{413, fmt::format("请求体过大（上限 {} 字节）", cap), 413});
  }
  auto parsed = json::parse(req.body);
  if (!parsed) return err(bad_request("请求体不是有效的 JSON: " + parsed.error().text()));
  if (!parsed->is_object()) return err(bad_request("请求体应为 JSON 对象"));
  return std::move(parsed->as_object());
}

ApiResult<std::optional<std::string>> opt_text(const json::Object& body, std::string_view key, size_t max_bytes) {
  const json::Value* v = body.find(key);
  // A missing member and an explicit null both count as not given, while an empty text counts as
  // given.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(bad_request(fmt::format("参数 {} 应为文本", key)));
  if (v->as_string().size() > max_bytes) return err(bad_request(fmt::format("参数 {} 过长", key)));
  return std::optional<std::string>(v->as_string());
}

ApiResult<std::string> need_text(const json::Object& body, std::string_view key, size_t max_bytes) {
  auto v = opt_text(body, key, max_bytes);
  if (!v) return err(v.error());
  // The outer check above passes on a wrong kind or length; this one catches a field not given. An
  // empty text gets through, so a caller that needs content must test for it.
  if (!*v) return err(bad_request(fmt::format("缺少参数 {}", key)));
  return std::move(**v);
}

ApiResult<int64_t> need_int(const json::Object& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || v->is_null()) return err(bad_request(fmt::format("缺少参数 {}", key)));
  if (v->type() == json::Type::Int) return v->as_int();
  if (v->type() == json::Type::String) {
    // Ids travel as numbers or digit texts depending on the caller.
    const std::string& s = v->as_string();
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow. Signs
    // and spaces are refused, and "007" gives 7.
    if (!s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos) return std::stoll(s);
  }
  return err(bad_request(fmt::format("参数 {} 应为整数", key)));
}

std::optional<std::string> bearer_token(const http::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The match is exact, so "bearer x" yields no token.
  if (!std::string_view(header).starts_with(kPrefix)) return std::nullopt;
  std::string token = trim(std::string_view(header).substr(kPrefix.size()));
  if (token.empty() || token.size() > 256) return std::nullopt;
  return token;
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

bool is_mobile(std::string_view s) {
  // The length test must come first, since it makes the two index reads valid.
  if (s.size() != 11 || s[0] != '1' || s[1] < '3' || s[1] > '9') return false;
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é1" is three bytes and
  // gives 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace kw::platform_server
