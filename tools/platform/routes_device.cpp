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

// Unfit tags are dropped rather than refused: non-strings, those over 64 bytes, and whatever comes
// after the first 32 kept. A list of 40 short strings keeps its first 32, and a missing or
// non-array value gives an empty list.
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
ApiResult<json::Value> session_reply(sqlite::Connection& db, int64_t expires_in, const std::string& access,
                                     const std::string& refresh, std::optional<int64_t> account_id,
                                     const std::string& device_id) {
  // Reads through the caller's connection, so the caller must hold the store lock; inside
  // register_device it also sees that transaction's own writes.
  auto used = month_tokens(db, account_id, device_id);
  if (!used) return err(used.error());
  // Stays 0 for a device without an account, which is also what the guest plan reports as
  // remaining.
  int64_t balance = 0;
  if (account_id) {
    auto b = db.query_int("SELECT token_balance FROM accounts WHERE id = ?1", {*account_id});
    if (!b) return err(internal_error(b.error()));
    balance = b->value_or(0);
  }
  json::Object data;
  data.set("accessToken", access);
  data.set("refreshToken", refresh);
  // Seconds left, not a point in time; callers pass ends.access - now, so a session cut short by
  // its sign-in reports the shorter time.
  data.set("expiresIn", expires_in);
  data.set("planCode", account_id ? "token" : "guest");
  data.set("planName", account_id ? "代币账户" : "未登录设备");
  data.set("monthlyTokenQuota", int64_t{0});
  data.set("usedTokens", *used);
  data.set("remainingTokens", balance);
  return json::Value(std::move(data));
}

// The sign-in a device session is made under, as the writer sees it: read
// inside the transaction that inserts, so a sign-out committed before it is
// never missed.
struct SignIn {
  // The user_sessions row, stored with the device session so that signing out can find and revoke
  // it.
  int64_t id = 0;
  int64_t account_id = 0;
  // When the sign-in's access token expires, as an absolute time in seconds.
  int64_t ends = 0;
};

// Looks the token up by its hash and accepts it only while unrevoked and unexpired. An unknown or
// stale token is an empty optional, not an error, and the caller decides what that means.
ApiResult<std::optional<SignIn>> live_sign_in(sqlite::Connection& db, const std::string& token, int64_t now) {
  auto stmt = db.prepare_cached(
      "SELECT id, account_id, access_expires FROM user_sessions "
      "WHERE access_hash = ?1 AND revoked = 0 AND access_expires > ?2");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({sha256_hex(token), now}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  std::optional<SignIn> found;
  if (*row) found = SignIn{stmt->get_int(0), stmt->get_int(1), stmt->get_int(2)};
  // The values are copied out first; the reset ends the read so the cached statement does not stay
  // open during the caller's writes.
  stmt->reset();
  return found;
}

// A device session lives no longer than the sign-in it was made under.
struct Lifetimes {
  // Both fields are absolute times in seconds, not durations.
  int64_t access = 0;
  int64_t refresh = 0;
};

// With now 1000, a device_ttl of 3600 and a refresh_ttl of 7200, an unbound device gets 4600 and
// 8200. If its sign-in ends at 2000, both become 2000.
Lifetimes lifetimes(const Options& o, int64_t now, std::optional<int64_t> sign_in_ends) {
  Lifetimes l{now + o.device_ttl, now + o.refresh_ttl};
  if (sign_in_ends) {
    l.access = std::min(l.access, *sign_in_ends);
    l.refresh = std::min(l.refresh, *sign_in_ends);
  }
  return l;
}

// Opens a new device session, bound to an account when a live sign-in token comes along and a
// guest session otherwise. Looking up the sign-in, revoking old sessions and inserting the new one
// share one transaction.
ApiResult<json::Value> register_device(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto device = need_text(*body, "deviceId", 128);
  if (!device) return err(device.error());
  // Trimming serves only to refuse blank ids; the id is stored and compared exactly as sent.
  if (trim(*device).empty()) return err(bad_request("deviceId 不能为空"));
  auto platform = opt_text(*body, "platform", 64);
  auto version = opt_text(*body, "appVersion", 64);
  if (!platform) return err(platform.error());
  if (!version) return err(version.error());
  std::string user_token = trim(req.get_header_value("X-User-Token"));
  std::string access = new_token(), refresh = new_token();
  int64_t now = now_seconds();
  const Options& o = server.options();
  // A missing or stale device token is not an error here, since a first registration has none. It
  // only means the caller has not shown that it owns the device id, and a token for another device
  // id counts for nothing either.
  auto own_session = server.require_device(req);
  bool own = own_session && own_session->device_id == *device;
  auto [lock, db] = server.store().lock();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  // The account token binds the device to the account and to that sign-in
  // (signing out ends it); a stale one leaves the device unbound rather than
  // refusing hosted AI's free parts.
  std::optional<SignIn> sign_in;
  // A token over 256 bytes is treated like none at all, without being hashed or looked up.
  if (!user_token.empty() && user_token.size() <= 256) {
    auto found = live_sign_in(db, user_token, now);
    if (!found) return err(found.error());
    sign_in = *found;
  }
  // All three are set together or stay empty together, so testing account_id is enough below.
  std::optional<int64_t> account_id, user_session_id, sign_in_ends;
  if (sign_in) account_id = sign_in->account_id, user_session_id = sign_in->id, sign_in_ends = sign_in->ends;
  // A device id alone is no proof of anything: earlier sessions are revoked
  // only with the device's own token (all of them) or the account's (those
  // bound to that account).
  if (own || account_id) {
    // The device's own token takes precedence when both are present, because it reaches guest
    // sessions and those of other accounts too. The revocation must come before the insert, or it
    // would hit the new session as well.
    auto done = own ? db.execute("UPDATE device_sessions SET revoked = 1 WHERE device_id = ?1 AND revoked = 0",
                                 {*device})
                    : db.execute("UPDATE device_sessions SET revoked = 1 WHERE device_id = ?1 AND revoked = 0 "
                                 "AND account_id = ?2",
                                 {*device, *account_id});
    if (!done) return err(internal_error(done.error()));
  }
  Lifetimes ends = lifetimes(o, now, sign_in_ends);
  if (auto done = db.execute(
          "INSERT INTO device_sessions(device_id, platform, app_version, tags_json, account_id, user_session_id, "
          "access_hash, refresh_hash, access_expires, refresh_expires, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          {*device, platform->value_or(""), version->value_or(""), tags_json(*body), sqlite::param(account_id),
           sqlite::param(user_session_id), sha256_hex(access), sha256_hex(refresh), ends.access, ends.refresh, now});
      !done) {
    return err(internal_error(done.error()));
  }
  // Built before the commit, so if the reply cannot be made the client is not left with a stored
  // session whose tokens it never received.
  auto reply = session_reply(db, ends.access - now, access, refresh, account_id, *device);
  if (!reply) return reply;
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  return reply;
}

// Swaps a valid refresh token for a new pair on the same row, so the device id, account and
// sign-in binding carry over unchanged.
ApiResult<json::Value> refresh_device(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto refresh_token = need_text(*body, "refreshToken");
  if (!refresh_token) return err(refresh_token.error());
  std::string access = new_token(), refresh = new_token();
  int64_t now = now_seconds();
  const Options& o = server.options();
  auto [lock, db] = server.store().lock();
  // A session made under a sign-in is refreshed only while that sign-in
  // lasts: not after its sign-out, not after it expired.
  auto stmt = db.prepare_cached(
      "SELECT d.id, d.device_id, d.account_id, d.user_session_id, u.access_expires FROM device_sessions d "
      "LEFT JOIN user_sessions u ON u.id = d.user_session_id "
      "WHERE d.refresh_hash = ?1 AND d.revoked = 0 AND d.refresh_expires > ?2 "
      "AND (d.user_session_id IS NULL OR (u.revoked = 0 AND u.access_expires > ?2))");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({sha256_hex(*refresh_token), now}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  // Unknown, revoked and expired tokens, and those whose sign-in has ended, get one and the same
  // answer.
  if (!*row) return err(auth_required());
  int64_t id = stmt->get_int(0);
  std::string device_id = stmt->get_text(1);
  std::optional<int64_t> account_id = stmt->get_opt_int(2);
  std::optional<int64_t> sign_in_ends;
  // Column 4 comes from the left join and is null for a session without a sign-in, so it is read
  // only when user_session_id is set.
  if (stmt->get_opt_int(3)) sign_in_ends = stmt->get_int(4);
  stmt->reset();
  // Lifetimes start afresh from now, so an unbound device can keep renewing, while a bound one
  // stays capped at its sign-in's end however often it refreshes.
  Lifetimes ends = lifetimes(o, now, sign_in_ends);
  // Rotation: the used refresh token is replaced, so a copy of it is worthless.
  if (auto done = db.execute(
          "UPDATE device_sessions SET access_hash = ?1, refresh_hash = ?2, access_expires = ?3, refresh_expires = ?4 "
          "WHERE id = ?5",
          {sha256_hex(access), sha256_hex(refresh), ends.access, ends.refresh, id});
      !done) {
    return err(internal_error(done.error()));
  }
  return session_reply(db, ends.access - now, access, refresh, account_id, device_id);
}

// Anything but one to six digits falls back to 30, so "-5" and "abc" give 30, while "0" is raised
// to 1 and "365" cut to 90. The length limit keeps the number within what std::stoi can hold.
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
    // Ends the one session whose token was sent; other sessions under the same device id are left
    // as they are.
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
    // Account and device come from the session, not from the request, so a caller can ask only for
    // the usage its own token stands for.
    return usage_summary(db, device->account_id, device->device_id, clamp_days(req));
  });
  // Unlike the hosted-model catalogue above, this one is answered without a device token.
  server.get("/api/v1/ai/capability-catalog",
             [s](const http::Request&) -> ApiResult<json::Value> { return s->catalog().capability_catalog; });
}

}  // namespace kw::platform_server
