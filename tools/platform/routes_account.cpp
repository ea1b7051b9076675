// Captcha, SMS codes, registration, sign-in, the current user and sign-out.
//
// Limits: captchas 30 a minute per client address (in memory), asked only
// by the program's own pages (see Server::get_from_pages); SMS 1 a
// minute and 10 a day per phone. A wrong SMS code 5 times voids it. 5 failed
// sign-ins in 15 minutes per typed login name or phone, or 10 per account,
// lock sign-in for that name or account until the window has passed. The
// SMS and sign-in limits are counted in the database (sign_in_failures.h),
// so servers that share a data folder keep them together.
#include <fmt/format.h>

#include <cstdio>

#include "captcha.h"
#include "common/log.h"
#include "crypto.h"
#include "sessions.h"
#include "sign_in_failures.h"

namespace kw::platform_server {

namespace {

using std::chrono::minutes;

// Passed as the first argument of the log call made after a registration commits.
constexpr const char* kLogTarget = "kestrelwin_platform::account";
// Lifetimes here are in seconds and are added to now_seconds(); a captcha made at 1000 is stored
// with expires_at 1300 and no longer matches at 1300 itself, as the lookup asks for expires_at >
// now.
constexpr int64_t kCaptchaLife = 5 * 60;
constexpr int64_t kSmsLife = 10 * 60;
// The try that reaches this count voids the code, so four wrong tries leave it usable and the
// fifth does not.
constexpr int64_t kSmsMaxFailures = 5;
// Counted under the typed text, so an account's login name and its phone have separate counts
// here; the per-account rule below adds both together.
constexpr LockoutRule kLoginFailuresPerName{5, minutes(15)};
constexpr LockoutRule kLoginFailuresPerAccount{10, minutes(15)};

// Changes only the bytes A to Z, independent of locale, so the bytes of multi-byte UTF-8
// characters pass through untouched. It is used on typed captcha answers and on the sign-in
// failure key.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool valid_email(std::string_view e) {
  if (e.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  auto at = e.find('@');
  if (at == 0 || at == std::string_view::npos || e.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = e.substr(at + 1);
  auto dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

// The phone is part of the hashed text, so the same six digits sent to two phones give different
// hashes. sms_send and check_sms must both pass the trimmed phone or a right code would not match.
std::string sms_hash(const std::string& phone, const std::string& code) { return sha256_hex(phone + ":" + code); }

// Stores a hash of the answer under a random id and returns the id with the image; sms_send later
// trades the id and the typed answer in through take_captcha.
ApiResult<json::Value> captcha(Server& server, const http::Request& req) {
  if (!server.limits().allow("captcha:" + req.remote_addr, 30, minutes(1))) {
    return err(too_many("获取验证码过于频繁，请稍后再试"));
  }
  Captcha made = make_captcha();
  std::string id = random_hex(16);
  {
    // The inner block ends the lock's scope before the outbox write and the building of the reply.
    auto [lock, db] = server.store().lock();
    int64_t now = now_seconds();
    // Expired rows are cleared on each new captcha, which keeps abandoned ones from piling up. The
    // test is the exact opposite of the one in take_captcha, so a row is either purgeable or
    // usable at any given second.
    if (auto done = db.execute("DELETE FROM captchas WHERE expires_at <= ?1", {now}); !done) {
      return err(internal_error(done.error()));
    }
    // The id acts as a salt: equal answers give different hashes. take_captcha has to build the
    // same "id:answer" text.
    if (auto done = db.execute("INSERT INTO captchas(id, answer_hash, expires_at) VALUES (?1, ?2, ?3)",
                               {id, sha256_hex(id + ":" + made.answer), now + kCaptchaLife});
        !done) {
      return err(internal_error(done.error()));
    }
  }
  // The plain answer is written out only when the test hooks are on; otherwise the database holds
  // just its hash.
  if (server.options().test_hooks) server.append_outbox("captcha-outbox.txt", id, made.answer);
  json::Object data;
  data.set("captchaId", id);
  data.set("image", made.image_data);
  return json::Value(std::move(data));
}

// A captcha answers once: it is removed whether the answer was right or not.
ApiResult<bool> take_captcha(sqlite::Connection& db, const std::string& id, const std::string& answer) {
  // Finding and removing are one statement, so two requests with the same id cannot both get the
  // hash back. An unknown, spent or expired id returns no row and ends as false, the same result
  // as a wrong answer.
  auto stored = db.query_text("DELETE FROM captchas WHERE id = ?1 AND expires_at > ?2 RETURNING answer_hash",
                              {id, now_seconds()});
  if (!stored) return err(internal_error(stored.error()));
  // Only the typed side is trimmed and lowercased, so make_captcha's answers must contain no
  // capital letters or they could not be matched.
  return *stored && **stored == sha256_hex(id + ":" + lower_ascii(trim(answer)));
}

// Spends the captcha first, then checks that the phone is unregistered, then the sending limits,
// and stores the new code's hash before the code itself goes out. Registration needs that code
// through check_sms.
ApiResult<json::Value> sms_send(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto phone_raw = need_text(*body, "phone");
  auto captcha_id = need_text(*body, "captchaId");
  auto captcha_code = need_text(*body, "captchaCode");
  // Reports the first missing field in the order phone, captcha id, captcha answer.
  for (auto* r : {&phone_raw, &captcha_id, &captcha_code}) {
    if (!*r) return err(r->error());
  }
  std::string phone = trim(*phone_raw);
  if (!is_mobile(phone)) return err(bad_request("请填写正确的 11 位手机号"));
  // Padded to six digits, so 42 becomes "000042"; the code is kept as text because leading zeros
  // are part of what is hashed.
  std::string code = fmt::format("{:06}", random_below(1000000));
  {
    auto [lock, db] = server.store().lock();
    // Runs before the transaction begins, so the captcha stays spent even when the phone turns out
    // to be registered or a limit refuses the message. The client then needs a new captcha for its
    // next try.
    auto right = take_captcha(db, *captcha_id, *captcha_code);
    if (!right) return err(right.error());
    if (!*right) return err(bad_request("图形验证码错误或已过期"));
    auto taken = db.query_int("SELECT id FROM accounts WHERE phone = ?1", {phone});
    if (!taken) return err(internal_error(taken.error()));
    if (*taken) return err(bad_request("该手机号已注册，请直接登录"));
    int64_t now = now_seconds();
    // An immediate transaction takes SQLite's write lock at the start, before the counts are read,
    // so no other connection can add a code between counting and inserting.
    auto tx = sqlite::Transaction::begin(db, true);
    if (!tx) return err(internal_error(tx.error()));
    // Counted from the codes sent, in one immediate transaction with the
    // new one, so that a second server on this data folder sends no more.
    auto sent_since = [&](int64_t seconds_back) {
      return db.query_int("SELECT count(*) FROM sms_codes WHERE phone = ?1 AND created_at > ?2",
                          {phone, now - seconds_back});
    };
    // With a code created at 1000, a request at 1059 looks for created_at > 999 and is refused; at
    // 1060 it looks for > 1000 and passes.
    auto last_minute = sent_since(60);
    if (!last_minute) return err(internal_error(last_minute.error()));
    if (last_minute->value_or(0) >= 1) return err(too_many("短信发送过于频繁，请 60 秒后再试"));
    // The window is the 24 hours before this request, not a calendar day, so places free up one by
    // one as older codes pass out of it.
    auto last_day = sent_since(24 * 3600);
    if (!last_day) return err(internal_error(last_day.error()));
    if (last_day->value_or(0) >= 10) return err(too_many("该手机号今日短信次数已达上限"));
    // Earlier codes stop working once a new one is made, which leaves one usable code per phone.
    // The rows are kept rather than deleted because the limits above count them whether used or
    // not.
    if (auto done = db.execute("UPDATE sms_codes SET used = 1 WHERE phone = ?1 AND used = 0", {phone}); !done) {
      return err(internal_error(done.error()));
    }
    if (auto done = db.execute(
            "INSERT INTO sms_codes(phone, code_hash, expires_at, created_at) VALUES (?1, ?2, ?3, ?4)",
            {phone, sms_hash(phone, code), now + kSmsLife, now});
        !done) {
      return err(internal_error(done.error()));
    }
    // The code leaves the process only after this succeeds, so a code that was sent is one
    // check_sms can find.
    if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  }
  // No SMS gateway exists here: the code goes to the log and the outbox file.
  std::fprintf(stderr, "sms outbox: %s\t%s\n", phone.c_str(), code.c_str());
  server.append_outbox("sms-outbox.txt", phone, code);
  return json::Value(nullptr);
}

// Checks a phone's current code, counting wrong tries; `consume` marks a
// matching code used (registration), otherwise it is marked verified.
ApiResult<void> check_sms(sqlite::Connection& db, const std::string& phone, const std::string& code, bool consume) {
  // Only the newest unused, unexpired code is considered. The caller must hold the store lock, and
  // decides about the transaction: register_account wraps this in its own, sms_verify opens none.
  auto stmt = db.prepare_cached(
      "SELECT id, code_hash, failed_attempts FROM sms_codes "
      "WHERE phone = ?1 AND used = 0 AND expires_at > ?2 ORDER BY id DESC LIMIT 1");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto bound = stmt->bind_all({phone, now_seconds()}); !bound) return err(internal_error(bound.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  // A code that was never sent, has expired, was used or was voided gives the same answer here.
  if (!*row) return err(bad_request("短信验证码已失效，请重新获取"));
  int64_t id = stmt->get_int(0);
  bool right = stmt->get_text(1) == sms_hash(phone, code);
  int64_t failures = stmt->get_int(2);
  // The columns have been read into locals by now; resetting ends the read before the same table
  // is updated below.
  stmt->reset();
  if (!right) {
    // With failed_attempts at 4, this wrong try makes 5 and voids the code; at 3 it makes 4 and
    // the code stays open. Writing false to used changes nothing, since the row was selected with
    // used = 0.
    bool void_it = failures + 1 >= kSmsMaxFailures;
    if (auto done = db.execute("UPDATE sms_codes SET failed_attempts = failed_attempts + 1, used = ?2 WHERE id = ?1",
                               {id, void_it});
        !done) {
      return err(internal_error(done.error()));
    }
    return err(bad_request(void_it ? "短信验证码错误次数过多，请重新获取" : "短信验证码错误"));
  }
  // Marking verified leaves used at 0, so a code confirmed through sms_verify can still be
  // consumed by the registration that follows. The lookup above does not read verified, so
  // registration checks the code itself again.
  const char* mark = consume ? "UPDATE sms_codes SET used = 1 WHERE id = ?1" : "UPDATE sms_codes SET verified = 1 WHERE id = ?1";
  if (auto done = db.execute(mark, {id}); !done) return err(internal_error(done.error()));
  return {};
}

// Lets a client test a code before registering. Wrong tries here add to the same count as those
// made in registration, so both share the five tries of one code.
ApiResult<json::Value> sms_verify(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto phone = need_text(*body, "phone");
  if (!phone) return err(phone.error());
  auto code = need_text(*body, "smsCode");
  if (!code) return err(code.error());
  auto [lock, db] = server.store().lock();
  if (auto checked = check_sms(db, trim(*phone), trim(*code), false); !checked) return err(checked.error());
  return json::Value(nullptr);
}

// Input after read_registration: names, phone, email and code are trimmed, the password is kept
// exactly as typed, and an omitted email or device id is an empty string.
struct Registration {
  std::string login_name, password, email, phone, sms_code, device_id;
};

// Checks everything that needs no database, so bad input is refused before a password is hashed or
// the store is locked.
ApiResult<Registration> read_registration(const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto login = need_text(*body, "loginName");
  auto password = need_text(*body, "password");
  auto phone = need_text(*body, "phonenumber");
  auto sms = need_text(*body, "smsCode");
  for (auto* r : {&login, &password, &phone, &sms}) {
    if (!*r) return err(r->error());
  }
  auto email = opt_text(*body, "email");
  if (!email) return err(email.error());
  auto device = opt_text(*body, "deviceId", 128);
  if (!device) return err(device.error());
  Registration r{trim(*login), *password, trim(email->value_or("")), trim(*phone), trim(*sms), device->value_or("")};
  // Limits are in characters, not bytes: a two-character Chinese name takes six bytes in UTF-8 and
  // is accepted.
  size_t name_length = utf8_length(r.login_name);
  if (name_length < 2 || name_length > 20) return err(bad_request("登录名长度需在 2-20 个字符之间"));
  // Sign-in accepts a login name or a phone: a name shaped like someone
  // else's phone would shadow that account's phone sign-in.
  if (is_mobile(r.login_name) && r.login_name != r.phone) return err(bad_request("登录名不能使用他人的手机号"));
  // The password is not trimmed, so its blanks count; login passes it on untrimmed as well, and
  // the two must stay alike.
  size_t password_length = utf8_length(r.password);
  if (password_length < 5 || password_length > 50) return err(bad_request("密码长度需在 5-50 个字符之间"));
  // The email is optional, so only a non-empty one is checked.
  if (!r.email.empty() && !valid_email(r.email)) return err(bad_request("邮箱格式不正确"));
  if (!is_mobile(r.phone)) return err(bad_request("请填写正确的 11 位手机号"));
  return r;
}

// Creates the account, its welcome grant and its first session in one transaction, so a failure
// part way leaves none of them committed. The SMS code is consumed in that transaction too.
ApiResult<json::Value> register_account(Server& server, const http::Request& req) {
  auto r = read_registration(req);
  if (!r) return err(r.error());
  // Hashing is slow by design, so it is done before the store lock is taken and other requests
  // need not wait for it.
  std::string password_hash = hash_password(r->password);
  auto [lock, db] = server.store().lock();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  if (auto checked = check_sms(db, r->phone, r->sms_code, true); !checked) {
    // A wrong code still counts against the code, so keep that write.
    if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
    return err(checked.error());
  }
  // Both lookups run inside the immediate transaction, so no other writer can take the name or
  // phone between the check and the insert. Returning here skips the commit, so the code's used
  // mark is not kept and the user can try another name with the same code.
  auto name_taken = db.query_int("SELECT id FROM accounts WHERE login_name = ?1", {r->login_name});
  if (!name_taken) return err(internal_error(name_taken.error()));
  if (*name_taken) return err(bad_request("登录名已被占用"));
  auto phone_taken = db.query_int("SELECT id FROM accounts WHERE phone = ?1", {r->phone});
  if (!phone_taken) return err(internal_error(phone_taken.error()));
  if (*phone_taken) return err(bad_request("该手机号已注册，请直接登录"));
  // ?1 appears twice: the display name starts out equal to the login name.
  if (auto done = db.execute(
          "INSERT INTO accounts(login_name, phone, email, user_name, password_hash, invite_code, created_at) "
          "VALUES (?1, ?2, ?3, ?1, ?4, ?5, ?6)",
          {r->login_name, r->phone, r->email, password_hash, random_hex(5), now_seconds()});
      !done) {
    return err(internal_error(done.error()));
  }
  // Must be built straight after the insert, as last_insert_rowid() changes with the next insert
  // on this connection, and the ledger and session steps below write too.
  Account account{db.last_insert_rowid(), r->login_name, r->login_name, r->email, r->phone, ""};
  if (auto granted = apply_ledger_in(db, account.id, kWelcomeGrant, "新用户赠送", "注册赠送代币", false); !granted) {
    return err(internal_error(granted.error()));
  }
  // Uses the connection and transaction already open here; the tokens it returns become valid for
  // others once the commit below succeeds.
  auto session = open_user_session(server, db, account, r->device_id);
  if (!session) return err(session.error());
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  log::info(kLogTarget, "account {} registered", account.id);
  return session;
}

struct Credentials {
  int64_t account_id = 0;
  std::string password_hash;
};

// Tries the text as a login name first and as a phone second, so a login name match wins. The lock
// is released on return, which leaves the store free while the password is verified. No match is
// an empty optional, not an error.
ApiResult<std::optional<Credentials>> find_credentials(Server& server, const std::string& name) {
  auto [lock, db] = server.store().lock();
  for (const char* sql : {"SELECT id, password_hash FROM accounts WHERE login_name = ?1",
                          "SELECT id, password_hash FROM accounts WHERE phone = ?1"}) {
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return err(internal_error(stmt.error()));
    if (auto bound = stmt->bind_all({name}); !bound) return err(internal_error(bound.error()));
    auto row = stmt->step();
    if (!row) return err(internal_error(row.error()));
    if (*row) return std::optional<Credentials>(Credentials{stmt->get_int(0), stmt->get_text(1)});
  }
  return std::optional<Credentials>();
}

// The hash is made once, on first use, from a random text that is not kept, and is then shared by
// later calls.
const std::string& decoy_hash() {
  // Unknown names cost as much as wrong passwords, so timing tells nothing.
  static const std::string hash = hash_password(random_hex(16));
  return hash;
}

// Takes a place in the name's count, looks the account up, takes a place in the account's count,
// and only then verifies the password. A wrong password returns with both places still taken,
// which is how it is counted as a failure.
ApiResult<json::Value> login(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto name_raw = need_text(*body, "loginName");
  if (!name_raw) return err(name_raw.error());
  auto password = need_text(*body, "password");
  if (!password) return err(password.error());
  auto device = opt_text(*body, "deviceId", 128);
  if (!device) return err(device.error());
  std::string name = trim(*name_raw);
  if (name.empty()) return err(bad_request("请输入登录名或手机号"));
  // Lowercased so that "Bob" and "bob" share one count; the account lookup still uses the name as
  // typed. The place is taken before the lookup, so names without an account are limited as well.
  std::string name_key = "login-fail:" + lower_ascii(name);
  constexpr const char* kLocked = "登录失败次数过多，请 15 分钟后再试";
  // Each attempt takes its place among the failures before its password is
  // hashed and gives it back only when right, so parallel attempts cannot
  // all pass the check while the count still reads low.
  auto name_attempt = take_attempt(server.store(), name_key, kLoginFailuresPerName);
  if (!name_attempt) return err(name_attempt.error());
  if (!*name_attempt) return err(too_many(kLocked));
  auto found = find_credentials(server, name);
  // A database error says nothing about the password, so it must not count as a failed sign-in.
  if (!found) {
    give_back_attempt(server.store(), **name_attempt);
    return err(found.error());
  }
  std::optional<int64_t> account_attempt;
  if (*found) {
    auto taken = take_attempt(server.store(), "login-fail-account:" + std::to_string((*found)->account_id),
                              kLoginFailuresPerAccount);
    // The password was not tried when the account's place is refused or fails, so the name's place
    // goes back. Otherwise a locked account would also use up the count of the typed name.
    if (!taken || !*taken) give_back_attempt(server.store(), **name_attempt);
    if (!taken) return err(taken.error());
    if (!*taken) return err(too_many(kLocked));
    account_attempt = *taken;
  }
  // The password is verified first, even when no account was found, so the decoy does its work;
  // the check on found then refuses that case whatever the outcome. From here on found and
  // account_attempt both hold values.
  bool right = verify_password(*password, *found ? (*found)->password_hash : decoy_hash()) && *found;
  if (!right) return err(bad_request("登录名或密码错误"));
  // Success wipes the typed name's failures but returns just this attempt's place for the account.
  // Earlier failures made under the account's other name keep counting towards the 10 until their
  // window passes.
  clear_attempts(server.store(), name_key);
  give_back_attempt(server.store(), *account_attempt);
  auto [lock, db] = server.store().lock();
  if (needs_rehash((*found)->password_hash)) {
    // Hashes made with fewer rounds are replaced while the password is at hand.
    if (auto done = db.execute("UPDATE accounts SET password_hash = ?2 WHERE id = ?1 AND password_hash = ?3",
                               {(*found)->account_id, hash_password(*password), (*found)->password_hash});
        !done) {
      return err(internal_error(done.error()));
    }
  }
  auto account = load_account(db, (*found)->account_id);
  if (!account) return err(account.error());
  return open_user_session(server, db, *account, device->value_or(""));
}

}  // namespace

// Shared by registration and sign-in. It does not lock or open a transaction itself, so the caller
// must hold the store lock, and register_account's commit decides whether the session lasts.
ApiResult<json::Value> open_user_session(Server& server, sqlite::Connection& db, const Account& account,
                                         const std::string& device_id) {
  std::string access = new_token(), refresh = new_token();
  int64_t now = now_seconds();
  const Options& o = server.options();
  // Rows go once their refresh time has passed, not their access time, and for all accounts, so
  // the table is tidied whenever someone signs in.
  if (auto done = db.execute("DELETE FROM user_sessions WHERE refresh_expires <= ?1", {now}); !done) {
    return err(internal_error(done.error()));
  }
  // Only hashes are stored. The plain tokens exist in this reply alone and cannot be read back
  // from the database.
  if (auto done = db.execute(
          "INSERT INTO user_sessions(account_id, access_hash, refresh_hash, device_id, access_expires, "
          "refresh_expires, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {account.id, sha256_hex(access), sha256_hex(refresh), device_id, now + o.access_ttl, now + o.refresh_ttl, now});
      !done) {
    return err(internal_error(done.error()));
  }
  json::Object data;
  data.set("accessToken", access);
  data.set("refreshToken", refresh);
  // A length in seconds counted from now, unlike the absolute access_expires stored in the row.
  data.set("accessTokenExpiresIn", o.access_ttl);
  json::Value info = account_json(account);
  // The account fields are placed beside the tokens at the top level, not in a nested object.
  for (const auto& [key, value] : info.as_object()) data.set(key, value);
  return json::Value(std::move(data));
}

// The handlers keep a plain pointer to the server, so it must stay at the same address for as long
// as they can be called.
void register_account_routes(Server& server) {
  Server* s = &server;
  server.get_from_pages("/api/v1/auth/captcha", [s](const http::Request& req) { return captcha(*s, req); });
  server.post("/api/v1/auth/sms/send", [s](const http::Request& req) { return sms_send(*s, req); });
  server.post("/api/v1/auth/sms/verify", [s](const http::Request& req) { return sms_verify(*s, req); });
  server.post("/api/v1/auth/register", [s](const http::Request& req) { return register_account(*s, req); });
  server.post("/api/v1/auth/login", [s](const http::Request& req) { return login(*s, req); });
  server.get("/api/v1/auth/me", [s](const http::Request& req) -> ApiResult<json::Value> {
    auto account = s->require_user(req);
    if (!account) return err(account.error());
    return account_json(*account);
  });
  server.post("/api/v1/auth/logout", [s](const http::Request& req) -> ApiResult<json::Value> {
    auto token = bearer_token(req);
    if (!token) return err(auth_required());
    auto [lock, db] = s->store().lock();
    auto tx = sqlite::Transaction::begin(db, true);
    if (!tx) return err(internal_error(tx.error()));
    // Checking and revoking are one statement, so of two sign-outs with the same token one gets
    // the id and the other is told to sign in. An expired token is refused the same way.
    auto revoked = db.query_int(
        "UPDATE user_sessions SET revoked = 1 WHERE access_hash = ?1 AND revoked = 0 AND access_expires > ?2 "
        "RETURNING id",
        {sha256_hex(*token), now_seconds()});
    if (!revoked) return err(internal_error(revoked.error()));
    if (!*revoked) return err(auth_required());
    // The device sessions made under this sign-in end with it.
    if (auto done = db.execute("UPDATE device_sessions SET revoked = 1 WHERE user_session_id = ?1 AND revoked = 0",
                               {**revoked});
        !done) {
      return err(internal_error(done.error()));
    }
    // Commits both updates together, so a sign-out cannot be stored while its device sessions stay
    // live.
    if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
    return json::Value(nullptr);
  });
}

}  // namespace kw::platform_server
