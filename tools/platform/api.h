// The reply envelope {code, msg, data}, request bodies and bearer tokens.
//
// Every reply of the server is an envelope. Failures the caller can act on
// (bad input, auth, limits) answer HTTP 200 with a non-zero `code`, so that
// the UI shows `msg`; only unknown paths (404), oversized bodies (413) and
// internal faults (500) use the HTTP status as well.
#pragma once

#include "http/server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"
#include "sqlite/connection.h"

namespace kw::platform_server {

struct ApiError {
  int code = 400;
  std::string msg;
  int http_status = 200;
};

template <class T>
using ApiResult = Result<T, ApiError>;

inline constexpr const char* kAuthRequired = "kw-auth-required";
inline constexpr size_t kBodyCap = 1 << 20;
// Chat bodies carry a conversation; OCR bodies a whole image or document.
inline constexpr size_t kChatBodyCap = 4u << 20;
inline constexpr size_t kOcrBodyCap = 24u << 20;

inline ApiError bad_request(std::string msg) { return ApiError{400, std::move(msg)}; }
inline ApiError auth_required() { return ApiError{401, kAuthRequired}; }
inline ApiError too_many(std::string msg) { return ApiError{429, std::move(msg)}; }
// Logs the engine's text; the caller sees only that something failed here.
ApiError internal_error(std::string_view what);
ApiError internal_error(const sqlite::Error& e);

std::string envelope(int code, std::string_view msg, const json::Value* data);
void reply_ok(http::Response& res, const json::Value& data);
void reply_error(http::Response& res, const ApiError& e);

// The JSON object of a request body (at most `cap` bytes).
ApiResult<json::Object> read_object(const http::Request& req, size_t cap = kBodyCap);

// Fields of a body. Texts are checked for kind and length (in UTF-8 bytes).
ApiResult<std::string> need_text(const json::Object& body, std::string_view key, size_t max_bytes = 256);
ApiResult<std::optional<std::string>> opt_text(const json::Object& body, std::string_view key,
                                               size_t max_bytes = 256);
ApiResult<int64_t> need_int(const json::Object& body, std::string_view key);

// "Bearer <token>" of the Authorization header, or nothing.
std::optional<std::string> bearer_token(const http::Request& req);

std::string trim(std::string_view s);
bool is_mobile(std::string_view s);
size_t utf8_length(std::string_view s);

}  // namespace kw::platform_server
