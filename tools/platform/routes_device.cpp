// AI device sessions, the hosted-model catalogue, usage and the capability
// catalogue.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "crypto.h"
#include "json/writer.h"
#include "server.h"
#include "usage.h"

namespace kw::platform_server {

namespace {

std::string tags_json(const json::Object& body) {
  const json::Value* tags = body.find("tags");
  if (!tags || !tags->is_array()) return "[]";
  json::Array kept;
  for (const json::Value& t : tags->as_array()) {
    if (t.is_string() && t.as_string().size() <= 64 && kept.size() < 32) kept.push_back(t);
  }
  return json::to_text(json::Value(std::move(kept)));
}

// The register and refresh reply: the tokens and the plan the device is on.
ApiResult<json::Value> session_reply(sqlite::Connection& db, const Options& o, const std::string& access,
                                     const std::string& refresh, std::optional<int64_t> account_id,
                                     const std::string& device_id) {
  auto used = month_tokens(db, account_id, device_id);
  if (!used) return err(used.error());
  int64_t balance = 0;
  if (account_id) {
    auto b = db.query_int("SELECT token_balance FROM accounts WHERE id = ?1", {*account_id});
    if (!b) return err(internal_error(b.error()));
    balance = b->value_or(0);
  }
  json::Object data;
  data.set("accessToken", access);
  data.set("refreshToken", refresh);
  data.set("expiresIn", o.device_ttl);
  data.set("planCode", account_id ? "token" : "guest");
  data.set("planName", account_id ? "代币账户" : "未登录设备");
  data.set("monthlyTokenQuota", int64_t{0});
  data.set("usedTokens", *used);
  data.set("remainingTokens", balance);
  return json::Value(std::move(data));
}

ApiResult<json::Value> register_device(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto device = need_text(*body, "deviceId", 128);
  if (!device) return err(device.error());
  if (trim(*device).empty()) return err(bad_request("deviceId 不能为空"));
  auto platform = opt_text(*body, "platform", 64);
  auto version = opt_text(*body, "appVersion", 64);
  if (!platform) return err(platform.error());
  if (!version) return err(version.error());
  std::optional<int64_t> account_id;
  // The sign-in the device session is made under: signing out ends it.
  std::optional<int64_t> user_session_id;
  // The account token binds the device to the account; a stale one leaves
  // the device unbound rather than refusing hosted AI's free parts.
  std::string user_token = trim(req.get_header_value("X-User-Token"));
  if (!user_token.empty() && user_token.size() <= 256) {
    auto session = server.session_of_token(user_token);
    if (!session) return err(session.error());
    if (*session) {
      account_id = (*session)->account.id;
      user_session_id = (*session)->id;
    }
  }
  std::string access = new_token(), refresh = new_token();
  int64_t now = now_seconds();
  const Options& o = server.options();
  auto own_session = server.require_device(req);
  bool own = own_session && own_session->device_id == *device;
  auto [lock, db] = server.store().lock();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  // A device id alone is no proof of anything: earlier sessions are revoked
  // only with the device's own token (all of them) or the account's (those
  // bound to that account).
  if (own || account_id) {
    auto done = own ? db.execute("UPDATE device_sessions SET revoked = 1 WHERE device_id = ?1 AND revoked = 0",
                                 {*device})
                    : db.execute("UPDATE device_sessions SET revoked = 1 WHERE device_id = ?1 AND revoked = 0 "
                                 "AND account_id = ?2",
                                 {*device, *account_id});
    if (!done) return err(internal_error(done.error()));
  }
  if (auto done = db.execute(
          "INSERT INTO device_sessions(device_id, platform, app_version, tags_json, account_id, user_session_id, "
          "access_hash, refresh_hash, access_expires, refresh_expires, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          {*device, platform->value_or(""), version->value_or(""), tags_json(*body), sqlite::param(account_id),
           sqlite::param(user_session_id), sha256_hex(access), sha256_hex(refresh), now + o.device_ttl,
           now + o.refresh_ttl, now});
      !done) {
    return err(internal_error(done.error()));
  }
  auto reply = session_reply(db, o, access, refresh, account_id, *device);
  if (!reply) return reply;
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  return reply;
}

ApiResult<json::Value> refresh_device(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto refresh_token = need_text(*body, "refreshToken");
  if (!refresh_token) return err(refresh_token.error());
  std::string access = new_token(), refresh = new_token();
  int64_t now = now_seconds();
  const Options& o = server.options();
  auto [lock, db] = server.store().lock();
  auto stmt = db.prepare_cached(
      "SELECT id, device_id, account_id FROM device_sessions "
      "WHERE refresh_hash = ?1 AND revoked = 0 AND refresh_expires > ?2");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({sha256_hex(*refresh_token), now}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return err(auth_required());
  int64_t id = stmt->get_int(0);
  std::string device_id = stmt->get_text(1);
  std::optional<int64_t> account_id = stmt->get_opt_int(2);
  stmt->reset();
  // Rotation: the used refresh token is replaced, so a copy of it is worthless.
  if (auto done = db.execute(
          "UPDATE device_sessions SET access_hash = ?1, refresh_hash = ?2, access_expires = ?3, refresh_expires = ?4 "
          "WHERE id = ?5",
          {sha256_hex(access), sha256_hex(refresh), now + o.device_ttl, now + o.refresh_ttl, id});
      !done) {
    return err(internal_error(done.error()));
  }
  return session_reply(db, o, access, refresh, account_id, device_id);
}

int clamp_days(const http::Request& req) {
  std::string text = req.get_param_value("days");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return 30;
  return std::clamp(std::stoi(text), 1, 90);
}

}  // namespace

void register_device_routes(Server& server) {
  Server* s = &server;
  server.post("/api/v1/ai/device/register", [s](const http::Request& req) { return register_device(*s, req); });
  server.post("/api/v1/ai/device/refresh", [s](const http::Request& req) { return refresh_device(*s, req); });
  server.post("/api/v1/ai/device/unregister", [s](const http::Request& req) -> ApiResult<json::Value> {
    auto device = s->require_device(req);
    if (!device) return err(device.error());
    auto [lock, db] = s->store().lock();
    if (auto done = db.execute("UPDATE device_sessions SET revoked = 1 WHERE id = ?1", {device->id}); !done) {
      return err(internal_error(done.error()));
    }
    return json::Value(nullptr);
  });
  server.get("/api/v1/ai/catalog", [s](const http::Request& req) -> ApiResult<json::Value> {
    auto device = s->require_device(req);
    if (!device) return err(device.error());
    return s->catalog().platform_catalog;
  });
  server.get("/api/v1/ai/usage", [s](const http::Request& req) -> ApiResult<json::Value> {
    auto device = s->require_device(req);
    if (!device) return err(device.error());
    auto [lock, db] = s->store().lock();
    return usage_summary(db, device->account_id, device->device_id, clamp_days(req));
  });
  server.get("/api/v1/ai/capability-catalog",
             [s](const http::Request&) -> ApiResult<json::Value> { return s->catalog().capability_catalog; });
}

}  // namespace kw::platform_server
