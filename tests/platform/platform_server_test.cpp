// The platform server end to end: the real program on a free loopback port,
// driven over HTTP.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "crypto.h"
#include "platform/platform_process.h"
#include "sqlite/connection.h"
#include "support/temp_dir.h"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A file that cannot be opened reads as empty and raises no error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a test a folder, a server and a client. start must run before any helper that sends a
// request, since server and client are empty until then. Calling it again after server.reset()
// restarts the program on the same data.
class Platform : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    server.emplace(data(), std::move(extra));
    ASSERT_GT(server->port(), 0) << read_file(dir / "platform-stderr.txt");
    // The client is rebuilt with each server because every start asks for a free port anew, and
    // the old client would keep talking to the former one.
    client.emplace(server->port());
  }
  fs::path data() const { return dir / "data"; }

  // A captcha and its answer (from the test-hooks outbox).
  std::pair<std::string, std::string> captcha() {
    // The captcha route answers only the program's own pages, so the request carries the window's
    // origin. The answer itself is found in the outbox under the captcha's id.
    Reply r = client->get("/api/v1/auth/captcha", "", from_window_page());
    EXPECT_EQ(r.code(), 0) << r.text;
    EXPECT_TRUE(r.text_at("image").starts_with("data:image/svg+xml;base64,"));
    std::string id = r.text_at("captchaId");
    return {id, outbox_value(data() / "captcha-outbox.txt", id)};
  }

  // Takes a fresh captcha each time, because one can be answered only once. Each call thereby uses
  // up one of the captchas a client may fetch in a minute, which tests that count captchas have to
  // allow for.
  Reply send_sms(const std::string& phone) {
    auto [id, answer] = captcha();
    return client->post("/api/v1/auth/sms/send",
                        object({{"phone", phone}, {"captchaId", id}, {"captchaCode", answer}}));
  }

  // captcha → SMS → verify → register; the register reply.
  Reply register_user(const std::string& name, const std::string& phone, const std::string& password) {
    Reply sent = send_sms(phone);
    EXPECT_EQ(sent.code(), 0) << sent.text;
    std::string code = outbox_value(data() / "sms-outbox.txt", phone);
    EXPECT_EQ(code.size(), 6u);
    // Verifying does not use up the code: the same one goes into the registration that follows.
    Reply verified = client->post("/api/v1/auth/sms/verify", object({{"phone", phone}, {"smsCode", code}}));
    EXPECT_EQ(verified.code(), 0) << verified.text;
    return client->post("/api/v1/auth/register", object({{"loginName", name},
                                                         {"password", password},
                                                         {"phonenumber", phone},
                                                         {"smsCode", code},
                                                         {"deviceId", "dev-1"}}));
  }

  // Registers with the fixed password "secret-pass", which other tests rely on when they sign the
  // same user in again.
  std::string user_token(const std::string& name, const std::string& phone) {
    Reply r = register_user(name, phone, "secret-pass");
    EXPECT_EQ(r.code(), 0) << r.text;
    return r.text_at("accessToken");
  }

  std::string device_token(const std::string& user) {
    // The device id takes the first six characters of the user's token, so different sign-ins get
    // different ids in practice. The account travels in X-User-Token and not as the bearer token,
    // which on this route stands for an earlier session of the device.
    Reply r = client->post("/api/v1/ai/device/register",
                           object({{"deviceId", "dev-" + user.substr(0, 6)}, {"platform", "desktop-linux-x64"},
                                   {"appVersion", "0.16.0"}, {"tags", json::Array{}}}),
                           "", {{"X-User-Token", user}});
    EXPECT_EQ(r.code(), 0) << r.text;
    return r.text_at("accessToken");
  }

  int64_t balance(const std::string& user) { return client->get("/api/ai/token/balance", user).int_at("tokenBalance"); }

  // Declared first and so destroyed last: the client goes, then the server is ended and waited
  // for, and only then the folder that it was using.
  kw::testing::TempDir dir;
  std::optional<PlatformProcess> server;
  std::optional<PlatformClient> client;
};

TEST_F(Platform, EveryFailureAnswersTheEnvelopeWithAClearMessage) {
  start();
  // 1,048,577 spaces, one byte more than 1 MiB. Spaces alone are no valid JSON either, so the 413
  // expected below also shows that the size is judged before the content.
  std::string big((1 << 20) + 1, ' ');
  // The HTTP status and the code in the body are separate. Bad input and a missing sign-in come
  // back as HTTP 200 with 400 or 401 in the body, while an unknown route or an oversized body
  // shows in both.
  struct Row {
    const char* name;
    const char* method;
    std::string path, body;
    int status, code;
    std::string msg;
  } rows[] = {
      {"unknown path", "GET", "/api/v1/nothing", "", 404, 404, "请求的接口不存在"},
      {"unknown post path", "POST", "/api/v2/auth/login", "{}", 404, 404, "请求的接口不存在"},
      {"not JSON", "POST", "/api/v1/auth/login", "{oops", 200, 400, "请求体不是有效的 JSON"},
      {"not an object", "POST", "/api/v1/auth/login", "[1]", 200, 400, "请求体应为 JSON 对象"},
      {"missing field", "POST", "/api/v1/auth/login", R"({"loginName":"ab"})", 200, 400, "缺少参数 password"},
      {"wrong kind", "POST", "/api/v1/auth/login", R"({"loginName":5,"password":"x"})", 200, 400,
       "参数 loginName 应为文本"},
      {"oversized", "POST", "/api/v1/client/error-report", big, 413, 413, "请求体过大"},
      {"bad phone", "POST", "/api/v1/auth/sms/send", R"({"phone":"12345","captchaId":"x","captchaCode":"1"})", 200,
       400, "请填写正确的 11 位手机号"},
      {"wrong captcha", "POST", "/api/v1/auth/sms/send",
       R"({"phone":"13800000000","captchaId":"nope","captchaCode":"1"})", 200, 400, "图形验证码错误或已过期"},
      {"no user token", "GET", "/api/v1/auth/me", "", 200, 401, "kw-auth-required"},
      {"no device token", "GET", "/api/v1/ai/catalog", "", 200, 401, "kw-auth-required"},
      {"tiers are read with GET", "POST", "/api/ai/order/tiers", "{}", 404, 404, "请求的接口不存在"},
  };
  for (const Row& row : rows) {
    Reply r = std::string(row.method) == "GET" ? client->get(row.path) : client->post(row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.text;
    EXPECT_EQ(r.code(), row.code) << row.name << ": " << r.text;
    // The expected text may be just a part of the message, so a row can leave out details that the
    // server adds.
    EXPECT_NE(r.msg().find(row.msg), std::string::npos) << row.name << ": " << r.text;
    // A failure has no data member at all, not even a null one.
    EXPECT_EQ(r.body.get("data"), nullptr) << row.name;
  }
}

TEST_F(Platform, UserTokensAreRefusedWhenMissingWrongOrRevoked) {
  start();
  std::string token = user_token("alice", "13800000001");
  // Each route is tried with no token, with an unknown token of 64 characters, with the right
  // token lacking its Bearer prefix, and with the right token. The last check only rules out the
  // sign-in error, because a route may have an answer of its own, as for an order "x" that does
  // not exist.
  for (const char* path : {"/api/v1/auth/me", "/api/ai/token/balance", "/api/ai/token/ledger", "/api/ai/invite/code",
                           "/api/ai/user/capabilities", "/api/ai/order/status?orderNo=x"}) {
    EXPECT_EQ(client->get(path).msg(), "kw-auth-required") << path;
    EXPECT_EQ(client->get(path, std::string(64, 'a')).msg(), "kw-auth-required") << path;
    EXPECT_EQ(client->get(path, "", {{"Authorization", token}}).msg(), "kw-auth-required") << path << " (no Bearer)";
    EXPECT_NE(client->get(path, token).msg(), "kw-auth-required") << path;
  }
  for (const char* path : {"/api/ai/order/create", "/api/ai/voucher/redeem", "/api/ai/user/capabilities"}) {
    EXPECT_EQ(client->post(path, "{}").msg(), "kw-auth-required") << path;
  }
  EXPECT_EQ(client->post("/api/v1/auth/logout", "{}", token).code(), 0);
  EXPECT_EQ(client->get("/api/v1/auth/me", token).msg(), "kw-auth-required");
  // Signing out needs a live sign-in itself, so repeating it with the same token is refused like
  // any other call.
  EXPECT_EQ(client->post("/api/v1/auth/logout", "{}", token).msg(), "kw-auth-required");
}

TEST_F(Platform, ExpiredTokensAreRefused) {
  // Long enough that a loaded machine still uses the tokens before they lapse.
  start({"--access-token-ttl", "5"});
  std::string user = user_token("bob", "13800000002");
  std::string device = device_token(user);
  // Both tokens are shown to work first, so the refusals after the pause can only come from the
  // time that has passed.
  EXPECT_EQ(client->get("/api/v1/auth/me", user).code(), 0);
  EXPECT_EQ(client->get("/api/v1/ai/catalog", device).code(), 0);
  // Six seconds against a lifetime of five: one second to spare, counted from after both tokens
  // were made.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  EXPECT_EQ(client->get("/api/v1/auth/me", user).msg(), "kw-auth-required");
  EXPECT_EQ(client->get("/api/v1/ai/catalog", device).msg(), "kw-auth-required");
}

TEST_F(Platform, RegistrationFlowGrantsTheWelcomeTokensAndSignsIn) {
  start();
  // The blanks around the name are trimmed, as "Carol" below shows, while the blank inside the
  // password has to be kept.
  Reply r = register_user("  Carol  ", "13800000003", "pass word");
  ASSERT_EQ(r.code(), 0) << r.text;
  for (const char* key : {"accessToken", "refreshToken"}) EXPECT_GE(r.text_at(key).size(), 64u) << key;
  EXPECT_GT(r.int_at("accessTokenExpiresIn"), 60);
  EXPECT_EQ(r.text_at("loginName"), "Carol");
  EXPECT_EQ(r.text_at("phonenumber"), "13800000003");
  std::string token = r.text_at("accessToken");

  Reply me = client->get("/api/v1/auth/me", token);
  EXPECT_EQ(me.text_at("loginName"), "Carol");
  EXPECT_EQ(me.int_at("userId"), r.int_at("userId"));
  EXPECT_EQ(balance(token), 50000);
  Reply ledger = client->get("/api/ai/token/ledger?limit=5", token);
  // Asserted and not just expected, because the next line takes the first entry. A single entry of
  // 50000 explains the whole balance, so the welcome grant is booked like any other change.
  ASSERT_EQ(ledger.data().as_array().size(), 1u) << ledger.text;
  EXPECT_EQ(ledger.data().as_array()[0].get("delta")->as_int(), 50000);

  // Sign-in by login name (any case) and by phone; the password is not trimmed.
  for (const char* name : {"Carol", "carol", "13800000003"}) {
    Reply login = client->post("/api/v1/auth/login", object({{"loginName", name}, {"password", "pass word"}}));
    EXPECT_EQ(login.code(), 0) << name << ": " << login.text;
    EXPECT_EQ(client->get("/api/v1/auth/me", login.text_at("accessToken")).text_at("loginName"), "Carol");
  }
  EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "Carol"}, {"password", " pass word"}})).msg(),
            "登录名或密码错误");
}

TEST_F(Platform, RegistrationRefusesBadStepsAndReuse) {
  start();
  auto [id, answer] = captcha();
  // A captcha answers once, right or wrong.
  Reply wrong = client->post("/api/v1/auth/sms/send",
                             object({{"phone", "13800000004"}, {"captchaId", id}, {"captchaCode", "00000"}}));
  EXPECT_EQ(wrong.msg(), "图形验证码错误或已过期");
  Reply reused = client->post("/api/v1/auth/sms/send",
                              object({{"phone", "13800000004"}, {"captchaId", id}, {"captchaCode", answer}}));
  EXPECT_EQ(reused.msg(), "图形验证码错误或已过期");

  // The two refused requests above must not have begun the waiting time, or this first real
  // message would be refused as well.
  ASSERT_EQ(send_sms("13800000004").code(), 0);
  // send_sms brings a new and correctly answered captcha, so the waiting time is the only reason
  // left for a refusal.
  EXPECT_EQ(send_sms("13800000004").msg(), "短信发送过于频繁，请 60 秒后再试");
  std::string code = outbox_value(data() / "sms-outbox.txt", "13800000004");
  // Picks a code that is sure to be wrong: 000000, unless that happens to be the one sent, and
  // then 111111.
  std::string bad = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(client->post("/api/v1/auth/sms/verify", object({{"phone", "13800000004"}, {"smsCode", bad}})).msg(),
            "短信验证码错误");
  // All calls share one phone and one code. The first three fail on the name or the password and
  // leave the code usable, so the fourth succeeds with it; after that success the code is spent,
  // and "dave2" is refused for that reason.
  auto registration = [&](const char* name, const char* password, const std::string& sms) {
    return client->post("/api/v1/auth/register", object({{"loginName", name},
                                                          {"password", password},
                                                          {"phonenumber", "13800000004"},
                                                          {"smsCode", sms},
                                                          {"email", ""}}));
  };
  EXPECT_EQ(registration("d", "secret", code).msg(), "登录名长度需在 2-20 个字符之间");
  EXPECT_EQ(registration("dave", "1234", code).msg(), "密码长度需在 5-50 个字符之间");
  // A phone number can be typed in place of a login name at sign-in, so a name that looks like
  // someone else's number would be ambiguous.
  EXPECT_EQ(registration("13900000000", "secret", code).msg(), "登录名不能使用他人的手机号");
  EXPECT_EQ(registration("dave", "secret", code).code(), 0);
  EXPECT_EQ(registration("dave2", "secret", code).msg(), "短信验证码已失效，请重新获取");
  EXPECT_EQ(send_sms("13800000004").msg(), "该手机号已注册，请直接登录");
}

TEST_F(Platform, CaptchasAreLimitedPerClient) {
  start();
  // This test registers nobody, so the whole allowance of 30 is available and the request after
  // the loop is the 31st.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(client->get("/api/v1/auth/captcha", "", from_window_page()).code(), 0) << i;
  Reply limited = client->get("/api/v1/auth/captcha", "", from_window_page());
  EXPECT_EQ(limited.code(), 429);
  EXPECT_EQ(limited.msg(), "获取验证码过于频繁，请稍后再试");
}

TEST_F(Platform, RepeatedFailedSignInsLockTheName) {
  start();
  user_token("erin", "13800000005");
  // All five failures still get the ordinary message. The sixth attempt has the right password and
  // is refused all the same, so the lock is looked at before the password can let anyone in.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "erin"}, {"password", "wrong!"}})).msg(),
              "登录名或密码错误");
  }
  Reply locked = client->post("/api/v1/auth/login", object({{"loginName", "erin"}, {"password", "secret-pass"}}));
  EXPECT_EQ(locked.code(), 429);
  EXPECT_EQ(locked.msg(), "登录失败次数过多，请 15 分钟后再试");
  // The phone is a name of its own: it still signs in.
  EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "13800000005"}, {"password", "secret-pass"}})).code(),
            0);
}

// The failures are kept with the accounts: a restart lifts no lockout.
TEST_F(Platform, ALockoutOutlivesARestart) {
  start();
  user_token("iris", "13800000031");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "iris"}, {"password", "wrong!"}})).msg(),
              "登录名或密码错误");
  }
  // Destroying the server waits for its exit, so the second one opens the folder only after the
  // first has let go of it.
  server.reset();
  start();
  // The failures were counted under "iris" and the lock answers to "IRIS": letter case does not
  // matter, or each other spelling would bring five more guesses.
  Reply locked = client->post("/api/v1/auth/login", object({{"loginName", "IRIS"}, {"password", "secret-pass"}}));
  EXPECT_EQ(locked.code(), 429) << locked.text;
  EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "13800000031"}, {"password", "secret-pass"}})).code(),
            0);
}

// A second program on the same data folder starts a server of its own on
// the same database: an account made through one signs in through the
// other, and the limits are kept once for both, not once per server.
TEST_F(Platform, TwoServersOnOneDataFolderKeepOneSetOfAccountsAndLimits) {
  start();
  // Built directly and not through start, because the fixture holds a single server and start
  // would end the first one.
  PlatformProcess other_server(data());
  ASSERT_GT(other_server.port(), 0) << read_file(dir / "platform-stderr.txt");
  PlatformClient other(other_server.port());
  PlatformClient* servers[] = {&*client, &other};

  user_token("nora", "13800000041");
  EXPECT_EQ(other.post("/api/v1/auth/login", object({{"loginName", "nora"}, {"password", "secret-pass"}})).code(), 0);

  EXPECT_EQ(send_sms("13800000042").code(), 0);
  // The captcha is fetched and answered through the second server and is valid, so the refusal
  // below can only come from the waiting time that the first server began.
  Reply captcha = other.get("/api/v1/auth/captcha", "", from_window_page());
  std::string id = captcha.text_at("captchaId");
  Reply again = other.post("/api/v1/auth/sms/send",
                           object({{"phone", "13800000042"},
                                   {"captchaId", id},
                                   {"captchaCode", outbox_value(data() / "captcha-outbox.txt", id)}}));
  EXPECT_EQ(again.msg(), "短信发送过于频繁，请 60 秒后再试") << "an SMS through each server within a minute";

  for (int i = 0; i < 5; ++i) {
    // Attempts 0, 2 and 4 go to the first server, 1 and 3 to the second. With a count per server,
    // neither would have reached five, and the correct password below would be let in by both.
    Reply r = servers[i % 2]->post("/api/v1/auth/login", object({{"loginName", "nora"}, {"password", "wrong!"}}));
    EXPECT_EQ(r.msg(), "登录名或密码错误") << "attempt " << i;
  }
  for (PlatformClient* server : servers) {
    Reply locked = server->post("/api/v1/auth/login", object({{"loginName", "nora"}, {"password", "secret-pass"}}));
    EXPECT_EQ(locked.code(), 429) << locked.text;
  }
}

// Each attempt is counted before its password is hashed: 64 at once for one
// name, the right one among them, still check at most five passwords.
TEST_F(Platform, ParallelSignInsCannotOutrunTheLockout) {
  start();
  user_token("hana", "13800000021");
  std::atomic<int> checked_wrong{0}, signed_in{0}, locked{0};
  std::vector<std::thread> attempts;
  for (int i = 0; i < 64; ++i) {
    attempts.emplace_back([&, i] {
      // Each thread has its own client and so its own connection; through a shared client the
      // requests would go one after another and never compete.
      PlatformClient c(server->port());
      Reply r = c.post("/api/v1/auth/login",
                       object({{"loginName", "hana"}, {"password", i == 25 ? "secret-pass" : "wrong!"}}));
      if (r.msg() == "登录名或密码错误") ++checked_wrong;
      else if (r.code() == 0) ++signed_in;
      else if (r.code() == 429) ++locked;
    });
  }
  for (auto& t : attempts) t.join();
  // Which attempts come first depends on scheduling, so these are upper bounds. The one correct
  // password, sent by thread 25, may be among the first few and sign in, or come after the lock
  // and be refused.
  EXPECT_LE(checked_wrong.load(), 5);
  EXPECT_LE(signed_in.load(), 1);
  // Every attempt must end in one of the three known answers. A lost connection or another error
  // would make the sum fall short of 64.
  EXPECT_EQ(checked_wrong + signed_in + locked, 64);
}

TEST_F(Platform, AHashOfFewerRoundsIsReplacedAtTheNextSignIn) {
  start();
  user_token("ivan", "13800000022");
  // The server is stopped while the test writes to its database, and a new one is started to read
  // the changed row.
  server.reset();
  {
    auto db = sqlite::Connection::open(data() / "platform.sqlite");
    ASSERT_TRUE(db);
    // Replaces the stored hash with one of the same password made with 210000 rounds, which is
    // what the next sign-in will find.
    ASSERT_TRUE((*db)->execute("UPDATE accounts SET password_hash = ?1 WHERE login_name = 'ivan'",
                            {platform_server::hash_password("secret-pass", 210000)}));
  }
  start();
  EXPECT_EQ(client->post("/api/v1/auth/login", object({{"loginName", "ivan"}, {"password", "secret-pass"}})).code(), 0);
  server.reset();
  auto db = sqlite::Connection::open(data() / "platform.sqlite");
  ASSERT_TRUE(db);
  auto stored = (*db)->query_text("SELECT password_hash FROM accounts WHERE login_name = 'ivan'", {});
  ASSERT_TRUE(stored && *stored);
  // The sign-in has replaced the hash by one of 600000 rounds. That moment suits it because a hash
  // can only be made anew from the password, which the server holds just while someone signs in.
  // The check after this one makes sure the new hash still belongs to the same password.
  EXPECT_TRUE((*stored)->starts_with("pbkdf2-sha256$600000$")) << **stored;
  EXPECT_TRUE(platform_server::verify_password("secret-pass", **stored));
}

// Stored hashes are PBKDF2-HMAC-SHA256 as the standard defines it, so hashes
// written by any earlier build, or by another implementation, still verify.
TEST(PasswordHash, VerifiesTheStandardDerivation) {
  // Derives 32 bytes with OpenSSL and writes them as hex, as an independent result to hold the
  // server's verification against.
  auto pkcs5 = [](const std::string& password, const std::string& salt, int rounds) {
    unsigned char out[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                rounds, EVP_sha256(), sizeof out, out),
              1);
    std::string hex;
    for (unsigned char c : out) hex += fmt::format("{:02x}", c);
    return hex;
  };
  auto hex_of = [](const std::string& text) {
    std::string hex;
    for (unsigned char c : text) hex += fmt::format("{:02x}", c);
    return hex;
  };
  struct Case {
    std::string password, salt;
    int rounds;
    std::string expected;  // empty: the library's own derivation
  };
  // The first two rows carry their expected hash; the others leave it empty and are compared with
  // OpenSSL. Passwords of 64 and 65 bytes lie on both sides of the HMAC-SHA256 block size: up to
  // 64 bytes the key is used as it is, and a longer one is hashed first.
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
      {"", "0123456789abcdef", 3, ""},
      {std::string(64, 'k'), "0123456789abcdef", 2, ""},
      {std::string(65, 'k'), "0123456789abcdef", 2, ""},
      {"密码-较长的一句话-" + std::string(200, 'x'), std::string(16, '\0'), 1000, ""},
  };
  for (const Case& c : cases) {
    std::string expected = c.expected.empty() ? pkcs5(c.password, c.salt, c.rounds) : c.expected;
    // The stored form joins the scheme, the rounds, the salt in hex and the hash in hex with
    // dollar signs. The first row gives pbkdf2-sha256$1$73616c74$ followed by its hash, 73616c74
    // being the bytes of "salt".
    std::string stored = fmt::format("pbkdf2-sha256${}${}${}", c.rounds, hex_of(c.salt), expected);
    EXPECT_TRUE(platform_server::verify_password(c.password, stored)) << stored;
    // The same stored text must refuse a password with one character added; otherwise the check
    // before it would also pass for a function that accepts everything.
    EXPECT_FALSE(platform_server::verify_password(c.password + "!", stored)) << stored;
  }
  std::string fresh = platform_server::hash_password("secret-pass", 1000);
  EXPECT_TRUE(platform_server::verify_password("secret-pass", fresh));
  EXPECT_FALSE(platform_server::verify_password("secret-pasS", fresh));
}

// A page on another site can send simple requests; so can a page that
// another program serves on this machine; a name that resolves here through
// someone else's DNS can carry them. None runs anything, on a reading route
// or a changing one, preflighted or not; the program's own pages (the
// window's, and the serve page it names) are let in.
TEST_F(Platform, RequestsFromForeignPagesAndHostsAreRefusedBeforeTheyRun) {
  const std::string serve_page = "http://127.0.0.1:4173";
  // Names the one local page to let in besides the window's own. Port 4174 below differs from it
  // in the port alone and is refused, so the whole origin is compared.
  start({"--page-origin", serve_page});
  user_token("jack", "13800000023");
  struct Row {
    const char* name;
    httplib::Headers headers;
    int status;
  } rows[] = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"foreign host", {{"Host", "evil.example:3002"}}, 403},
      {"another program's local page", {{"Origin", "http://localhost:8888"}}, 403},
      {"a local page on another port", {{"Origin", "http://127.0.0.1:4174"}}, 403},
      {"the serve page", {{"Origin", serve_page}}, 200},
      {"the window's origin", {{"Origin", "kestrel://localhost"}}, 200},
  };
  // Counts the sign-ins that were let through over all rows. The two allowed rows make three each:
  // the first five get the wrong-password answer and the sixth the lockout. Had the twelve from
  // the refused rows been counted, the lockout would show at once.
  int counted = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(client->get("/api/v1/ai/capability-catalog", "", row.headers).status, row.status) << row.name;
    if (row.headers.count("Origin")) {
      // A plain client without the run's secret, because a browser's preflight does not carry a
      // page's own headers. The server therefore has to answer it from the origin alone.
      httplib::Client raw("127.0.0.1", server->port());
      httplib::Headers asking = row.headers;
      asking.emplace("Access-Control-Request-Method", "POST");
      auto preflight = raw.Options("/api/v1/auth/login", asking);
      ASSERT_TRUE(preflight);
      EXPECT_EQ(preflight->status, row.status == 200 ? 204 : 403) << row.name;
      // The browser reads its permission from this header, so it must be missing for a refused
      // page and not merely accompany a 403.
      EXPECT_EQ(preflight->has_header("Access-Control-Allow-Origin"), row.status == 200) << row.name;
    }
    for (int i = 0; i < 3; ++i) {
      Reply r = client->post("/api/v1/auth/login", R"({"loginName":"jack","password":"wrong!"})", "", row.headers);
      EXPECT_EQ(r.status, row.status) << row.name;
      // A refused request has no sign-in message to compare, and it must not advance the count
      // either.
      if (row.status == 403) continue;
      // Refused attempts were never counted: the first allowed ones are checked.
      EXPECT_EQ(r.msg(), counted++ < 5 ? "登录名或密码错误" : "登录失败次数过多，请 15 分钟后再试") << row.name;
    }
  }
}

// Every row of every table of the data folder's database and the outboxes,
// as text: what a request changed or counted shows in it.
std::string platform_state(const fs::path& data) {
  auto db = sqlite::Connection::open_read_only((data / "platform.sqlite").string());
  if (!db) return "unreadable: " + db.error().message;
  std::string out;
  std::vector<std::string> tables;
  // A row is there while a step answers true; an error ends the listing.
  auto next = [](sqlite::Statement& s) {
    auto row = s.step();
    return row && *row;
  };
  // Tables are listed by name and rows by rowid, so two snapshots of an unchanged database come
  // out as the same text and can be compared directly.
  auto names = (*db)->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (names && next(*names)) tables.push_back(names->get_text(0));
  for (const std::string& table : tables) {
    out += "\n[" + table + "]";
    auto rows = (*db)->prepare("SELECT * FROM " + table + " ORDER BY rowid");
    while (rows && next(*rows)) {
      out += '\n';
      for (int col = 0; col < rows->column_count(); ++col) out += rows->get_text(col) + '|';
    }
  }
  // A captcha or an SMS that was made shows in the outboxes too, so these belong to the state.
  for (const char* outbox : {"captcha-outbox.txt", "sms-outbox.txt"}) out += read_file(data / outbox);
  return out;
}

// Any process of any account on the machine can reach the port and write
// any Origin: without the run's secret nothing is answered, so no one else
// can count failed sign-ins against a person's login name and lock them out.
TEST_F(Platform, WithoutTheRunsSecretNothingIsAnsweredWhateverItsOrigin) {
  const std::string serve_page = "http://127.0.0.1:4173";
  start({"--page-origin", serve_page});
  user_token("kate", "13800000024");
  // Taken after the registration, which itself changes the database, so any later difference comes
  // from the requests below.
  const std::string before = platform_state(data());
  // No secret, a wrong one of full length, and the first 63 of the real one's 64 characters: a
  // comparison that stopped at the shorter length would accept the last.
  struct Secret {
    const char* name;
    std::string value;
  } secrets[] = {{"none", ""}, {"another", std::string(64, '0')}, {"a part of it", std::string(kPlatformSecret).substr(0, 63)}};
  for (const Secret& secret : secrets) {
    PlatformClient stranger(server->port(), secret.value);
    for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>("kestrel://localhost"),
                                              std::optional<std::string>(serve_page)}) {
      httplib::Headers headers;
      if (origin) headers.emplace("Origin", *origin);
      std::string name = std::string(secret.name) + ", " + origin.value_or("no Origin");
      // Six attempts are one more than the five failures that lock a name. Were any of these
      // rounds counted, the sign-in at the end would meet the lockout.
      for (int i = 0; i < 6; ++i) {
        Reply r = stranger.post("/api/v1/auth/login", R"({"loginName":"kate","password":"wrong!"})", "", headers);
        // Here the HTTP status itself is 401, unlike a missing user token, which is answered with
        // 200 and the 401 in the body only.
        EXPECT_EQ(r.status, 401) << name;
        EXPECT_EQ(r.code(), 401) << name;
        EXPECT_NE(r.msg().find("缺少本次运行的密钥"), std::string::npos) << name << ": " << r.text;
      }
      EXPECT_EQ(stranger.get("/api/v1/auth/captcha", "", headers).status, 401) << name;
      EXPECT_EQ(stranger.get("/api/v1/ai/capability-catalog", "", headers).status, 401) << name;
    }
  }
  EXPECT_EQ(platform_state(data()), before);
  // The person signs in at once: none of those attempts was counted.
  Reply signed_in = client->post("/api/v1/auth/login", R"({"loginName":"kate","password":"secret-pass"})", "",
                                 from_window_page());
  EXPECT_EQ(signed_in.code(), 0) << signed_in.text;
}

// A server started without a secret would answer anyone: it does not start.
TEST(PlatformStart, WithoutASecretTheServerDoesNotStart) {
  kw::testing::TempDir dir;
  // The variable is removed for this command, since the test's own environment may hold it. Error
  // output is joined to the normal output, and the shell prints the exit status as text, so that
  // everything asserted below can be read from one pipe.
  std::string command = "env -u KESTRELWIN_PLATFORM_SECRET " + std::string(KW_PLATFORM_BIN) + " --port 0 --data-dir " +
                        (dir / "data").string() + " 2>&1; echo \"exit=$?\"";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_NE(out.find("KESTRELWIN_PLATFORM_SECRET is not set"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=2"), std::string::npos) << out;
}

// A page elsewhere may make any browser send a request to this server: a
// GET without Origin (an <img>, a link), any method with its own Origin or
// "null". No route that creates or counts something runs for one of those;
// the program's own pages are let in. (Other methods without Origin come
// from no browser: the updater and the backend send them so.)
TEST_F(Platform, NothingIsCreatedOrCountedWithoutAnOriginOfTheProgramsPages) {
  const std::string serve_page = "http://127.0.0.1:4173";
  start({"--page-origin", serve_page});
  std::string user = user_token("olga", "13800000051");
  Reply device = client->post("/api/v1/ai/device/register", object({{"deviceId", "dev-olga"}}), "",
                              {{"X-User-Token", user}});
  ASSERT_EQ(device.code(), 0) << device.text;
  auto [captcha_id, captcha_answer] = captcha();
  // The requests are complete and usable: the captcha is real and correctly answered, and the
  // tokens are live. Without the origin check each would have its effect, so an unchanged state
  // afterwards means something.
  struct Route {
    const char* method;
    std::string path, body, token;
  } routes[] = {
      {"GET", "/api/v1/auth/captcha", "", ""},
      {"POST", "/api/v1/auth/sms/send",
       json::to_text(object({{"phone", "13800000052"}, {"captchaId", captcha_id}, {"captchaCode", captcha_answer}})),
       ""},
      {"POST", "/api/v1/auth/login", R"({"loginName":"olga","password":"wrong!"})", ""},
      {"POST", "/api/v1/auth/logout", "{}", user},
      {"POST", "/api/v1/ai/device/register", R"({"deviceId":"dev-other"})", ""},
      {"POST", "/api/v1/ai/device/refresh", json::to_text(object({{"refreshToken", device.text_at("refreshToken")}})),
       ""},
      {"POST", "/api/v1/ai/device/unregister", "{}", device.text_at("accessToken")},
      {"POST", "/api/v1/client/error-report", R"({"category":"c","message":"m"})", ""},
      {"POST", "/api/v1/version/install-report", R"({"result":"success"})", ""},
      {"POST", "/api/ai/order/create", R"({"tierId":1,"payChannel":"wechat"})", user},
      {"POST", "/api/ai/user/capabilities", R"({"对话:对话":false})", user},
  };
  struct Origin {
    const char* name;
    std::optional<std::string> value;
  } foreign[] = {
      {"no Origin", std::nullopt},
      {"another site", "http://evil.example"},
      {"another local page", "http://127.0.0.1:4174"},
      {"an opaque origin", "null"},
  };
  // A missing origin leaves the header out altogether, which is a different case from sending
  // "null".
  auto send = [&](const Route& route, const std::optional<std::string>& origin) {
    httplib::Headers headers;
    if (origin) headers.emplace("Origin", *origin);
    return std::string(route.method) == "GET" ? client->get(route.path, route.token, headers)
                                              : client->post(route.path, route.body, route.token, headers);
  };
  const std::string before = platform_state(data());
  for (const Route& route : routes) {
    for (const Origin& origin : foreign) {
      // A browser names the page of every request but a GET or HEAD.
      if (!origin.value && std::string(route.method) != "GET") continue;
      EXPECT_EQ(send(route, origin.value).status, 403) << route.method << " " << route.path << ", " << origin.name;
    }
  }
  EXPECT_EQ(platform_state(data()), before);
  // 31 captchas an <img> asked for used up none of the 30 a minute (two
  // are taken above, one by the last loop).
  for (int i = 0; i < 31; ++i) EXPECT_EQ(client->get("/api/v1/auth/captcha").status, 403);
  for (int i = 0; i < 27; ++i) ASSERT_EQ(client->get("/api/v1/auth/captcha", "", from_window_page()).code(), 0) << i;
  // The rows run in table order with an allowed origin, and the sign-out ends the sign-in that
  // later rows still carry. Those may then be refused for their token, so only HTTP 200 and a code
  // other than 403 are asked for: the request got past the origin check.
  for (const Route& route : routes) {
    Reply r = send(route, serve_page);
    EXPECT_EQ(r.status, 200) << route.method << " " << route.path << ": " << r.text;
    EXPECT_NE(r.code(), 403) << route.method << " " << route.path << ": " << r.text;
  }
  // The same requests do change the state once they are let in, which shows that the snapshot
  // would have noticed an effect earlier.
  EXPECT_NE(platform_state(data()), before);
}

// Signing out ends the device sessions made under that sign-in, on every
// server that shares the data folder (a second program runs its own);
// another sign-in's and a guest's go on.
TEST_F(Platform, SigningOutEndsTheDeviceSessionsMadeUnderThatSignIn) {
  start();
  PlatformProcess other_server(data());
  ASSERT_GT(other_server.port(), 0) << read_file(dir / "platform-stderr.txt");
  PlatformClient other(other_server.port());
  // The same account is signed in twice, once through each server, so ending one sign-in can be
  // told apart from ending them all.
  std::string first = user_token("paul", "13800000061");
  Reply second = other.post("/api/v1/auth/login", object({{"loginName", "paul"}, {"password", "secret-pass"}}));
  ASSERT_EQ(second.code(), 0) << second.text;
  // An empty user leaves X-User-Token out, and the device is then registered as a guest.
  auto register_device = [](PlatformClient& c, const std::string& id, const std::string& user) {
    httplib::Headers headers;
    if (!user.empty()) headers.emplace("X-User-Token", user);
    Reply r = c.post("/api/v1/ai/device/register", object({{"deviceId", id}}), "", headers);
    EXPECT_EQ(r.code(), 0) << r.text;
    return r;
  };
  Reply under_first = register_device(*client, "dev-paul", first);
  Reply under_second = register_device(other, "dev-paul-2", second.text_at("accessToken"));
  Reply guest = register_device(other, "dev-guest", "");

  ASSERT_EQ(client->post("/api/v1/auth/logout", "{}", first).code(), 0);
  EXPECT_EQ(other.get("/api/v1/auth/me", first).msg(), "kw-auth-required");
  // The sign-out went through the first server only. Asking both shows that the second did not go
  // on answering from something it had remembered; the refresh token and the access token must
  // both be dead.
  for (PlatformClient* c : {&*client, &other}) {
    EXPECT_EQ(c->post("/api/v1/ai/device/refresh", object({{"refreshToken", under_first.text_at("refreshToken")}})).msg(),
              "kw-auth-required");
    EXPECT_EQ(c->get("/api/v1/ai/catalog", under_first.text_at("accessToken")).msg(), "kw-auth-required");
  }
  // These two were registered through the second server and are refreshed through the first, so
  // they also show that live sessions are shared.
  EXPECT_EQ(client->post("/api/v1/ai/device/refresh", object({{"refreshToken", under_second.text_at("refreshToken")}}))
                .code(),
            0);
  EXPECT_EQ(client->post("/api/v1/ai/device/refresh", object({{"refreshToken", guest.text_at("refreshToken")}})).code(),
            0);
  EXPECT_EQ(other.get("/api/v1/auth/me", second.text_at("accessToken")).code(), 0);
}

TEST_F(Platform, ADeviceSessionEndsWhenItsSignInExpires) {
  // Long enough that a loaded machine still uses the tokens before they lapse.
  start({"--access-token-ttl", "5"});
  std::string user = user_token("quinn", "13800000062");
  auto register_device = [&](const std::string& id, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("X-User-Token", token);
    Reply r = client->post("/api/v1/ai/device/register", object({{"deviceId", id}}), "", headers);
    EXPECT_EQ(r.code(), 0) << r.text;
    return r;
  };
  Reply bound = register_device("dev-quinn", user);
  Reply guest = register_device("dev-quinn-guest", "");
  EXPECT_EQ(bound.text_at("planCode"), "token");
  // A device session must not outlast the sign-in that it belongs to, so its lifetime is at most
  // the five seconds given to the user's token.
  EXPECT_LE(bound.int_at("expiresIn"), 5);
  Reply refreshed = client->post("/api/v1/ai/device/refresh", object({{"refreshToken", bound.text_at("refreshToken")}}));
  ASSERT_EQ(refreshed.code(), 0) << refreshed.text;
  // A refresh does not win extra time either: the new token is still bound by the end of the
  // sign-in, not by a fresh full period.
  EXPECT_LE(refreshed.int_at("expiresIn"), 5);

  // Asks the server and does not sleep for a fixed time, so the test goes on soon after the
  // expiry. The deadline of two minutes keeps it from hanging if the token never lapses.
  auto signed_out = [&] { return client->get("/api/v1/auth/me", user).msg() == "kw-auth-required"; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!signed_out() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The loop also ends at the deadline, so the expiry is confirmed before anything is concluded
  // from it.
  ASSERT_TRUE(signed_out());
  // A sign-out can no longer reach it; the expiry has ended the device session already.
  EXPECT_EQ(client->post("/api/v1/auth/logout", "{}", user).msg(), "kw-auth-required");
  // This refresh token came from the refresh above and has not been used, so a refusal can only
  // mean that its session has ended.
  EXPECT_EQ(
      client->post("/api/v1/ai/device/refresh", object({{"refreshToken", refreshed.text_at("refreshToken")}})).msg(),
      "kw-auth-required");
  EXPECT_EQ(client->get("/api/v1/ai/catalog", refreshed.text_at("accessToken")).msg(), "kw-auth-required");
  // A device that never signed in keeps its own lifetime.
  EXPECT_EQ(client->post("/api/v1/ai/device/refresh", object({{"refreshToken", guest.text_at("refreshToken")}})).code(),
            0);
}

TEST_F(Platform, ASignOutRacingDeviceRegistrationsLeavesNoSessionBound) {
  start();
  user_token("rosa", "13800000063");
  // The race depends on timing and a single round might miss it. Twelve rounds of six threads with
  // three registrations each give 216 registrations around twelve sign-outs.
  constexpr int kRounds = 12;
  constexpr int kRegisterers = 6;
  std::vector<std::string> bound_refresh_tokens;
  for (int round = 0; round < kRounds; ++round) {
    Reply login = client->post("/api/v1/auth/login", object({{"loginName", "rosa"}, {"password", "secret-pass"}}));
    ASSERT_EQ(login.code(), 0) << login.text;
    std::string token = login.text_at("accessToken");
    std::mutex mutex;
    // Works as a starting gate. Every thread raises it once and spins until it passes six; the
    // main thread waits for six and adds the seventh, which releases all threads together.
    std::atomic<int> ready{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRegisterers; ++t) {
      threads.emplace_back([&, t] {
        PlatformClient own(server->port());
        ++ready;
        while (ready.load() <= kRegisterers) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
          Reply r = own.post("/api/v1/ai/device/register",
                             object({{"deviceId", fmt::format("dev-rosa-{}-{}-{}", round, t, i)}}), "",
                             {{"X-User-Token", token}});
          EXPECT_EQ(r.code(), 0) << r.text;
          ++answered;
          // A registration that comes after the sign-out still succeeds but is not tied to the
          // account, so its plan is another. Such sessions may live on; only the tied ones are
          // collected.
          if (r.text_at("planCode") != "token") continue;
          // All threads of the round append to the same vector.
          std::lock_guard lock(mutex);
          bound_refresh_tokens.push_back(r.text_at("refreshToken"));
        }
      });
    }
    PlatformClient own(server->port());
    while (ready.load() < kRegisterers) std::this_thread::yield();
    ++ready;
    // Signed out while the registrations are under way.
    while (answered.load() < kRegisterers / 2) std::this_thread::yield();
    // At least three of the round's 18 registrations have been answered by now, so the sign-out
    // lands among the rest.
    EXPECT_EQ(own.post("/api/v1/auth/logout", "{}", token).code(), 0);
    // The threads refer to variables of this round, so they must end before the round does.
    for (auto& t : threads) t.join();
  }
  size_t alive = 0;
  for (const std::string& refresh : bound_refresh_tokens) {
    // A refresh that works would be a session that was tied to the sign-in just as it ended and so
    // escaped the sign-out.
    if (client->post("/api/v1/ai/device/refresh", object({{"refreshToken", refresh}})).code() == 0) ++alive;
  }
  EXPECT_EQ(alive, 0u) << "of " << bound_refresh_tokens.size() << " sessions registered under a sign-in";
}

TEST_F(Platform, DataFolderDatabaseAndOutboxesAreTheUsersAlone) {
  start();
  user_token("kate", "13800000024");
  // Gives the permission bits without the file type. If the file cannot be read the answer is
  // 07777, which equals none of the expected modes, so a missing file fails the test.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
  };
  // Only the owner may enter the folder or read the files. The registration above has already made
  // the server write both outboxes, so they exist when they are checked.
  EXPECT_EQ(mode(data()), 0700u);
  for (const char* file : {"platform.sqlite", "sms-outbox.txt", "captcha-outbox.txt"}) {
    EXPECT_EQ(mode(data() / file), 0600u) << file;
  }
}

TEST_F(Platform, TheDatabaseHoldsNoPasswordTokenOrCodeInTheClear) {
  start();
  Reply r = register_user("frank", "13800000006", "Plain-Password-42");
  ASSERT_EQ(r.code(), 0);
  std::string device = device_token(r.text_at("accessToken"));
  std::string sms = outbox_value(data() / "sms-outbox.txt", "13800000006");
  client.reset();
  server.reset();  // checkpoints the write-ahead log into the file
  // The log file is read as well, in case something is still in it; if it is gone it adds nothing.
  std::string bytes = read_file(data() / "platform.sqlite") + read_file(data() / "platform.sqlite-wal");
  // Shows that the bytes really hold the account. Without this, an empty or wrong file would
  // satisfy all the searches below.
  ASSERT_NE(bytes.find("frank"), std::string::npos);
  for (const std::string& secret :
       {std::string("Plain-Password-42"), r.text_at("accessToken"), r.text_at("refreshToken"), device}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // Six digits alone could turn up in the file by chance, so the code is looked for joined to its
  // phone number.
  EXPECT_EQ(bytes.find("13800000006:" + sms), std::string::npos);
}

TEST_F(Platform, DeviceSessionsRegisterRefreshAndUnregister) {
  start();
  std::string user = user_token("grace", "13800000007");
  Reply reg = client->post("/api/v1/ai/device/register",
                           object({{"deviceId", "device-g"}, {"platform", "desktop-linux-x64"}, {"appVersion", "0.16.0"}}),
                           "", {{"X-User-Token", user}});
  ASSERT_EQ(reg.code(), 0) << reg.text;
  EXPECT_GT(reg.int_at("expiresIn"), 0);
  // A device tied to an account reports the account's balance, here the untouched welcome grant.
  EXPECT_EQ(reg.int_at("remainingTokens"), 50000);
  Reply catalog = client->get("/api/v1/ai/catalog", reg.text_at("accessToken"));
  ASSERT_EQ(catalog.code(), 0);
  EXPECT_TRUE(catalog.data().get("models")->is_array());
  EXPECT_EQ(catalog.data().get("defaults")->get("chat")->as_string(), "kw-chat");
  // Callers know the models by the server's own names; the name used towards the upstream must not
  // appear in the catalog.
  EXPECT_EQ(catalog.text.find("upstreamModel"), std::string::npos);
  Reply usage = client->get("/api/v1/ai/usage?days=400", reg.text_at("accessToken"));
  ASSERT_EQ(usage.code(), 0);
  EXPECT_EQ(usage.data().get("monthSummary")->get("totalTokens")->as_int(), 0);

  Reply refreshed = client->post("/api/v1/ai/device/refresh", object({{"refreshToken", reg.text_at("refreshToken")}}));
  ASSERT_EQ(refreshed.code(), 0) << refreshed.text;
  // A refresh replaces both tokens. The old access token stops at once, and the old refresh token
  // cannot be used a second time.
  EXPECT_NE(refreshed.text_at("accessToken"), reg.text_at("accessToken"));
  EXPECT_EQ(client->get("/api/v1/ai/catalog", reg.text_at("accessToken")).msg(), "kw-auth-required");
  EXPECT_EQ(client->post("/api/v1/ai/device/refresh", object({{"refreshToken", reg.text_at("refreshToken")}})).msg(),
            "kw-auth-required");
  std::string current = refreshed.text_at("accessToken");
  EXPECT_EQ(client->get("/api/v1/ai/catalog", current).code(), 0);
  EXPECT_EQ(client->post("/api/v1/ai/device/unregister", "{}", current).code(), 0);
  EXPECT_EQ(client->get("/api/v1/ai/catalog", current).msg(), "kw-auth-required");

  // Without a user token the device still gets a session, but on the guest plan.
  Reply anonymous = client->post("/api/v1/ai/device/register", object({{"deviceId", "device-anon"}}));
  EXPECT_EQ(anonymous.text_at("planCode"), "guest");
  // A device id alone registers again but revokes nothing; the device's own
  // token, or the account's, does.
  std::string first = anonymous.text_at("accessToken");
  Reply by_id = client->post("/api/v1/ai/device/register", object({{"deviceId", "device-anon"}}));
  EXPECT_EQ(client->get("/api/v1/ai/catalog", first).code(), 0);
  Reply by_owner = client->post("/api/v1/ai/device/register", object({{"deviceId", "device-anon"}}), first);
  // Registering with the token of the first session ends the sessions the device had before, the
  // first one and the one made by id alone, and leaves just the new one.
  EXPECT_EQ(client->get("/api/v1/ai/catalog", first).msg(), "kw-auth-required");
  EXPECT_EQ(client->get("/api/v1/ai/catalog", by_id.text_at("accessToken")).msg(), "kw-auth-required");
  EXPECT_EQ(client->get("/api/v1/ai/catalog", by_owner.text_at("accessToken")).code(), 0);
  EXPECT_EQ(client->get("/api/v1/ai/capability-catalog").data().get("version")->as_int(), 1);
}

TEST_F(Platform, VouchersOrdersAndCapabilitiesMoveTheAccount) {
  // The voucher is added by running the program as a command on the same data folder, before the
  // server is started on it. It must end with 0, or the redemption below would fail for the wrong
  // reason.
  ASSERT_EQ(std::system((std::string(KW_PLATFORM_BIN) + " add-voucher SPRING-2027 12345 --data-dir " +
                         data().string() + " > /dev/null").c_str()),
            0);
  start();
  std::string user = user_token("heidi", "13800000008");
  // Blanks around a typed code are ignored. The next line sends it without them and is told that
  // it has been used, so both spellings are the same voucher.
  EXPECT_EQ(client->post("/api/ai/voucher/redeem", object({{"code", " SPRING-2027 "}}), user).code(), 0);
  EXPECT_EQ(client->post("/api/ai/voucher/redeem", object({{"code", "SPRING-2027"}}), user).msg(), "兑换码已被使用");
  EXPECT_EQ(client->post("/api/ai/voucher/redeem", object({{"code", "NOPE"}}), user).msg(), "兑换码无效");
  // 50000 from the welcome grant and 12345 from the voucher; the refused codes added nothing.
  EXPECT_EQ(balance(user), 62345);

  Reply tiers = client->get("/api/ai/order/tiers");
  ASSERT_FALSE(tiers.data().as_array().empty());
  EXPECT_EQ(client->post("/api/ai/order/create", object({{"tierId", 1}, {"payChannel", "wechat"}}), user).msg(),
            "该支付方式暂未开放");
  Reply order = client->post("/api/ai/order/create", object({{"tierId", 1}, {"payChannel", "mock_pay"}}), user);
  ASSERT_EQ(order.code(), 0) << order.text;
  std::string order_no = order.text_at("orderNo");
  EXPECT_EQ(client->get("/api/ai/order/status?orderNo=" + order_no, user).text_at("payStatus"), "pending");
  // The payment address begins with the server's own base, which is cut off because the client
  // takes paths.
  std::string pay = order.text_at("code_url").substr(server->base().size());
  // Keeps the address up to and including "payKey=", seven characters, and puts a wrong key behind
  // it. The answer is that the order does not exist, so it does not tell a wrong key from a wrong
  // order.
  EXPECT_EQ(client->get(pay.substr(0, pay.find("payKey=") + 7) + "0").msg(), "订单不存在");
  EXPECT_EQ(client->get(pay).code(), 0);
  EXPECT_EQ(client->get(pay).code(), 0);  // paying twice credits once
  EXPECT_EQ(client->get("/api/ai/order/status?orderNo=" + order_no, user).text_at("payStatus"), "paid");
  // 62345 and 100000 for the order, once, although the payment address was called twice.
  EXPECT_EQ(balance(user), 162345);
  // One entry each for the welcome grant, the voucher and the order. A second entry for the
  // repeated payment would make four.
  EXPECT_EQ(client->get("/api/ai/token/ledger?limit=500", user).data().as_array().size(), 3u);

  std::string other = user_token("ivan", "13800000009");
  // An order of another account gets the same answer as one that does not exist.
  EXPECT_EQ(client->get("/api/ai/order/status?orderNo=" + order_no, other).msg(), "订单不存在");

  EXPECT_EQ(client->post("/api/ai/user/capabilities", object({{"生成:图片生成", true}, {"对话:对话", false}}), user).code(),
            0);
  EXPECT_EQ(client->post("/api/ai/user/capabilities", object({{"生成:图片生成", "yes"}}), user).code(), 400);
  EXPECT_EQ(client->post("/api/ai/user/capabilities", object({{"nope", true}}), user).msg(), "未知能力: nope");
  Reply caps = client->get("/api/ai/user/capabilities", user);
  for (const Value& c : caps.data().as_array()) {
    std::string code = c.get("code")->as_string();
    // The request above asked for the first to be on and the second to be off, yet both read back
    // as on: the chat capability is not switched off by it. Speech synthesis, which no request
    // mentioned, is off.
    if (code == "生成:图片生成" || code == "对话:对话") {
      EXPECT_TRUE(c.get("enabled")->as_bool()) << code;
    }
    if (code == "生成:语音合成") {
      EXPECT_FALSE(c.get("enabled")->as_bool()) << code;
    }
  }
  Reply invite = client->get("/api/ai/invite/code", user);
  EXPECT_FALSE(invite.text_at("code").empty());
}

// An OpenAI-compatible upstream that streams two content pieces and a usage
// chunk, and answers OCR requests with one message.
class FakeUpstream {
 public:
  explicit FakeUpstream(int64_t prompt_tokens, int64_t completion_tokens) {
    // The checks run in a fixed order: the key first, then the markers in the body that ask for a
    // reply quoting the key, and at last the normal answers. last_model and last_body are set only
    // on the normal path, so they describe the latest request that was really answered.
    server_.Post("/v1/chat/completions", [=, this](const httplib::Request& req, httplib::Response& res) {
      // Counted before anything is checked, so refused calls are included and a test can tell that
      // the upstream was not asked at all.
      ++calls;
      if (req.get_header_value("Authorization") != "Bearer upstream-key") {
        res.status = 401;
        // Like real vendors, the refusal quotes the key it was given.
        res.set_content(R"({"error":{"message":"Incorrect API key provided: )" +
                            req.get_header_value("Authorization").substr(7) + R"("}})",
                        "application/json");
        return;
      }
      if (auto written = key_quoting_reply(req.body)) {
        res.status = written->first;
        res.set_content(written->second, written->first == 200 ? "text/event-stream" : "application/json");
        return;
      }
      if (req.body.find("quote-the-key") != std::string::npos) {
        res.status = 400;
        std::string key = req.get_header_value("Authorization").substr(7);
        res.set_content(R"({"error":{"message":"bad request from key )" + key + " (Authorization: Bearer " + key +
                            ")\"}}",
                        "application/json");
        return;
      }
      auto body = json::parse(req.body);
      last_model = body ? body->get("model")->as_string() : "";
      last_body = req.body;
      std::string usage = fmt::format(R"("usage":{{"prompt_tokens":{},"completion_tokens":{}}})", prompt_tokens,
                                      completion_tokens);
      // Whether to stream is read from the text of the request, so it depends on the caller
      // writing the member without blanks.
      if (req.body.find("\"stream\":true") == std::string::npos) {
        res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"识别的文字"}}],)" + usage + "}",
                        "application/json");
        return;
      }
      res.set_content("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"
                      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n"
                      "data: {\"choices\":[]," + usage + "}\n\ndata: [DONE]\n\n",
                      "text/event-stream");
    });
    // The port is bound before the thread starts, so base() is right as soon as the constructor is
    // done. The loop after it waits until the server accepts calls, so a test can use it at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeUpstream() {
    // The thread returns from listening only after the stop, so joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The key as vendors have been seen to write it back: with JSON escapes,
  // after 300 bytes of text, inside a stream that began with 200.
  static constexpr const char* kEscapedKey = "upstream\\u002dkey";
  // A marker in the request's text chooses how the key is written back; no marker gives nothing
  // and the normal handling goes on. Tests put the marker into the chat message or the image data,
  // which the platform server passes on.
  static std::optional<std::pair<int, std::string>> key_quoting_reply(const std::string& body) {
    std::string error = R"({"error":{"message":"bad key )" + std::string(kEscapedKey) + "\"}}";
    if (body.find("escapeTheKey") != std::string::npos) return std::pair{500, error};
    if (body.find("clipTheKey") != std::string::npos) {
      // The key begins after 295 filler characters. A message cut at 300 before the key is looked
      // for would keep its first five letters, which no longer match the whole key.
      return std::pair{500, R"({"error":{"message":")" + std::string(295, 'x') + kEscapedKey + "\"}}"};
    }
    if (body.find("encodeTheKey") != std::string::npos) {
      // Spellings of the key that a search for its plain text would miss.
      return std::pair{500, R"({"error":{"message":"bad key %75%70%73%74%72%65%61%6D%2D%6B%65%79, )"
                            R"(as Base64 dXBzdHJlYW0ta2V5, masked upstream-**"}})"};
    }
    if (body.find("splitTheKey") != std::string::npos) {
      // The key is divided between two chunks, "upst" and "ream-key". Neither holds it whole, but
      // a reader who joins the pieces would have it.
      return std::pair{200, "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"my key upst\"}}]}\n\n"
                            "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ream-key ok\"}}]}\n\n"
                            "data: [DONE]\n\n"};
    }
    if (body.find("streamTheKey") != std::string::npos) {
      // The error comes after a first piece of content under status 200, so it has to be noticed
      // inside the stream and not by the status.
      return std::pair{200, "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: " + error + "\n\n"};
    }
    return std::nullopt;
  }

  std::atomic<int> calls{0};
  std::string last_model;
  std::string last_body;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Platform, HostedChatStreamsTheUpstreamAndDebitsUnderConcurrentCalls) {
  // Each answered call reports 600 and 400 tokens, so it costs 1000. All the balances below follow
  // from that.
  FakeUpstream upstream(600, 400);
  // The file ends with a line break. The upstream compares the whole Authorization header, so the
  // calls succeed only if the server drops the break.
  auto key = dir.write("key.txt", "upstream-key\n");
  start({"--ai-upstream", upstream.base(), "--ai-key-file", key.string()});
  std::string user = user_token("judy", "13800000010");
  std::string device = device_token(user);
  std::string body = R"({"model":"kw-chat","modelId":"kw-chat","messages":[{"role":"user","content":"hi"}]})";

  Reply one = client->post("/api/v1/ai/chat-stream", body, device);
  EXPECT_NE(one.text.find(R"("content":"Hel")"), std::string::npos) << one.text;
  EXPECT_NE(one.text.find(R"("prompt_tokens":600)"), std::string::npos);
  EXPECT_TRUE(one.text.ends_with("data: [DONE]\n\n")) << one.text;
  // The caller asked for kw-chat; the server puts the upstream's own model name in its place.
  EXPECT_EQ(upstream.last_model, "gpt-4o-mini");
  EXPECT_EQ(balance(user), 49000);

  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      PlatformClient c(server->port());
      Reply r = c.post("/api/v1/ai/chat-stream", body, device);
      EXPECT_TRUE(r.text.ends_with("data: [DONE]\n\n")) << r.text;
    });
  }
  for (auto& t : callers) t.join();
  // 49000 less twenty times 1000 leaves 29000. If two calls read the same balance and both wrote
  // it back, one debit would be lost and the balance would be higher.
  EXPECT_EQ(balance(user), 49000 - 20 * 1000);
  int64_t sum = 0;
  Reply ledger = client->get("/api/ai/token/ledger?limit=500", user);
  for (const Value& e : ledger.data().as_array()) sum += e.get("delta")->as_int();
  // The ledger, with the welcome grant in it, must add up to the balance, so the two cannot have
  // drifted apart under the parallel calls.
  EXPECT_EQ(sum, balance(user));
  Reply usage = client->get("/api/v1/ai/usage?days=1", device);
  // The first call and the twenty parallel ones, 21 at 1000 each. The OCR calls come later and are
  // not in it.
  EXPECT_EQ(usage.data().get("monthSummary")->get("totalTokens")->as_int(), 21000);
  EXPECT_EQ(usage.data().get("monthSummary")->get("byScene")->get("chat")->as_int(), 21000);

  Reply ocr = client->post("/api/v1/ai/ocr", object({{"imageB64", "iVBORw0KGgo="}, {"model", "kw-ocr"}}), device);
  EXPECT_EQ(ocr.body.get("text")->as_string(), "识别的文字") << ocr.text;
  EXPECT_EQ(balance(user), 49000 - 20 * 1000 - 1000);
  // A document is the upstream model's to read: it goes as a file of its own type.
  Reply docx = client->post("/api/v1/ai/ocr",
                            object({{"fileB64", "UEsDBA=="}, {"fileName", "合同.docx"}, {"model", "kw-ocr"}}), device);
  // Asserted because the next line dereferences it; a refused document has no text member.
  ASSERT_NE(docx.body.get("text"), nullptr) << docx.text;
  EXPECT_EQ(docx.body.get("text")->as_string(), "识别的文字");
  auto sent = json::parse(upstream.last_body);
  ASSERT_TRUE(sent);
  // The document is the second part of the first message's content.
  const Value& part = sent->get("messages")->as_array().at(0).get("content")->as_array().at(1);
  EXPECT_EQ(part.get("type")->as_string(), "file");
  ASSERT_NE(part.get("file"), nullptr);
  EXPECT_EQ(part.get("file")->get("filename")->as_string(), "合同.docx");
  // The media type in the data address follows from the .docx ending of the file name, while the
  // Base64 text is passed on unchanged.
  EXPECT_EQ(part.get("file")->get("file_data")->as_string(),
            "data:application/vnd.openxmlformats-officedocument.wordprocessingml.document;base64,UEsDBA==");
  // The same bytes as before under another name: the ending decides whether a file is taken, not
  // its content.
  Reply zip = client->post("/api/v1/ai/ocr", object({{"fileB64", "UEsDBA=="}, {"fileName", "a.zip"}, {"model", "kw-ocr"}}),
                           device);
  EXPECT_EQ(zip.body.get("error_code")->as_string(), "ai:ocr-unsupported-file");
}

// However the upstream writes the key back, no piece of it reaches the
// caller, on every hosted route.
TEST_F(Platform, TheUpstreamKeyIsRedactedFromEveryUpstreamText) {
  FakeUpstream upstream(1, 1);
  auto key = dir.write("key.txt", "upstream-key\n");
  start({"--ai-upstream", upstream.base(), "--ai-key-file", key.string()});
  std::string device = device_token(user_token("lena", "13800000025"));
  // Builds a chat request whose message is the given marker, so that it reaches the upstream and
  // picks the reply.
  auto chat = [](const char* say, bool stream = false) {
    return fmt::format(R"({{"model":"kw-chat","stream":{},"messages":[{{"role":"user","content":"{}"}}]}})", stream, say);
  };
  // The OCR request has no message text, so the marker stands inside the image data; it is made of
  // letters only and fits into Base64.
  const std::string ocr = R"({"model":"kw-ocr","imageB64":"iVBORw0KGgoescapeTheKey="})";
  struct Row {
    std::string path, body;
  } rows[] = {
      {"/api/v1/ai/chat-stream", chat("quote-the-key")},
      {"/api/v1/ai/chat/completions", chat("quote-the-key")},
      {"/api/v1/ai/chat-stream", chat("escapeTheKey")},
      {"/api/v1/ai/chat/completions", chat("escapeTheKey")},
      {"/api/v1/ai/chat/completions", chat("escapeTheKey", true)},
      {"/api/v1/ai/chat-stream", chat("clipTheKey")},
      {"/api/v1/ai/chat-stream", chat("streamTheKey")},
      {"/api/v1/ai/chat/completions", chat("streamTheKey")},
      {"/api/v1/ai/chat/completions", chat("streamTheKey", true)},
      {"/api/v1/ai/ocr", ocr},
      {"/api/v1/ai/chat-stream", chat("encodeTheKey")},
      {"/api/v1/ai/chat/completions", chat("encodeTheKey")},
      {"/api/v1/ai/chat-stream", chat("splitTheKey")},
      {"/api/v1/ai/chat/completions", chat("splitTheKey")},
      {"/api/v1/ai/chat/completions", chat("splitTheKey", true)},
  };
  for (const Row& row : rows) {
    Reply r = client->post(row.path, row.body, device);
    std::string where = row.path + " " + row.body + ": " + r.text;
    // Besides the whole key these are fragments: "xxxupst" would be left by cutting the long
    // message too early, and the two halves by passing on the split pieces as they came.
    for (const char* piece : {"upstream-key", FakeUpstream::kEscapedKey, "xxxupst", "upst\"", "ream-key", "%75%70%73",
                              "dXBzdHJlYW0", "upstream-*"}) {
      EXPECT_EQ(r.text.find(piece), std::string::npos) << where;
    }
    // The mask has to be there. Otherwise a server that dropped the upstream's text altogether
    // would pass as well, and the caller would lose the reason for the failure.
    EXPECT_NE(r.text.find("***"), std::string::npos) << where;
  }
}

// The hosted vendor's base address for the companion backend speaks the
// OpenAI-compatible protocol with the device token as its key.
TEST_F(Platform, TheHostedVendorBaseAnswersChatCompletionsAndModels) {
  FakeUpstream upstream(600, 400);
  auto key = dir.write("key.txt", "upstream-key");
  start({"--ai-upstream", upstream.base(), "--ai-key-file", key.string()});
  std::string user = user_token("mallory", "13800000013");
  std::string device = device_token(user);
  std::string body = R"({"model":"kw-chat","messages":[{"role":"user","content":"hi"}],"temperature":0.2})";

  Reply plain = client->post("/api/v1/ai/chat/completions", body, device);
  ASSERT_EQ(plain.status, 200) << plain.text;
  const Value& message = *plain.body.get("choices")->as_array()[0].get("message");
  // The caller did not ask for a stream, and the fake upstream sends "Hel" and "lo" only to a
  // request that did. So the server streams from the upstream either way and joins the pieces
  // itself.
  EXPECT_EQ(message.get("content")->as_string(), "Hello");
  // The answer names the model as the caller knows it, not by the upstream's name.
  EXPECT_EQ(plain.body.get("model")->as_string(), "kw-chat");
  EXPECT_EQ(plain.body.get("usage")->get("completion_tokens")->as_int(), 400);

  Reply streamed = client->post("/api/v1/ai/chat/completions",
                                R"({"model":"kw-chat","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                device);
  EXPECT_NE(streamed.text.find(R"("content":"lo")"), std::string::npos) << streamed.text;
  EXPECT_TRUE(streamed.text.ends_with("data: [DONE]\n\n"));
  // Both calls cost 1000, streamed or not: 50000 less 2000.
  EXPECT_EQ(balance(user), 48000);

  Reply models = client->get("/api/v1/ai/models", device);
  EXPECT_NE(models.text.find(R"("id":"kw-chat")"), std::string::npos) << models.text;
  Reply refused = client->post("/api/v1/ai/chat/completions", body, "wrong");
  EXPECT_EQ(refused.status, 401);
  // On this route a refusal has a real HTTP 401 and an error object with a text code, in place of
  // the usual body with a numeric code.
  EXPECT_EQ(refused.body.get("error")->get("code")->as_string(), "kw-auth-required");
  EXPECT_EQ(client->get("/api/v1/ai/models").status, 401);
}

TEST_F(Platform, HostedChatNeverTakesTheBalanceBelowZero) {
  // Each call costs 30000 out of 50000. The first leaves 20000; the second is let in because
  // something is left, and its debit stops at 0 and does not go to -10000.
  FakeUpstream upstream(30000, 0);
  auto key = dir.write("key.txt", "upstream-key");
  start({"--ai-upstream", upstream.base(), "--ai-key-file", key.string()});
  std::string user = user_token("kim", "13800000011");
  std::string device = device_token(user);
  std::string body = R"({"model":"kw-chat","messages":[{"role":"user","content":"hi"}]})";
  EXPECT_TRUE(client->post("/api/v1/ai/chat-stream", body, device).text.ends_with("[DONE]\n\n"));
  EXPECT_TRUE(client->post("/api/v1/ai/chat-stream", body, device).text.ends_with("[DONE]\n\n"));
  EXPECT_EQ(balance(user), 0);
  Reply exhausted = client->post("/api/v1/ai/chat-stream", body, device);
  EXPECT_NE(exhausted.text.find(R"("error_code":"auth:balance-exhausted")"), std::string::npos) << exhausted.text;
  // The third call was refused by the server itself: the upstream was asked just twice, so no cost
  // arose that nobody could pay.
  EXPECT_EQ(upstream.calls, 2);
}

TEST_F(Platform, HostedChatFailuresAreErrorItems) {
  struct Row {
    const char* name;
    bool upstream, signed_in;
    std::string key, model;
    std::string error_code;
  } rows[] = {
      {"no upstream", false, true, "upstream-key", "kw-chat", "ai:platform-not-configured"},
      {"device without account", true, false, "upstream-key", "kw-chat", "kw-auth-required"},
      {"unknown model", true, true, "upstream-key", "gpt-x", "ai:platform-unknown-model"},
      {"upstream refuses the key", true, true, "wrong-key", "kw-chat", "ai:platform-upstream-error"},
  };
  for (const Row& row : rows) {
    // Each row needs other start options, so it has its own folder, upstream and server and not
    // those of the fixture. They are destroyed in reverse order, so the server ends before the
    // upstream that it may be calling.
    kw::testing::TempDir local;
    FakeUpstream upstream(1, 1);
    auto key = local.write("key.txt", row.key);
    std::vector<std::string> args;
    if (row.upstream) args = {"--ai-upstream", upstream.base(), "--ai-key-file", key.string()};
    PlatformProcess p(local / "data", args);
    PlatformClient c(p.port());
    std::string device;
    if (row.signed_in) {
      Reply sent = c.get("/api/v1/auth/captcha", "", from_window_page());
      std::string id = sent.text_at("captchaId");
      c.post("/api/v1/auth/sms/send", object({{"phone", "13800000012"}, {"captchaId", id},
                                             {"captchaCode", outbox_value(local / "data" / "captcha-outbox.txt", id)}}));
      // Registers straight after the SMS: the code itself is enough, and the separate verification
      // step used elsewhere is not required.
      Reply reg = c.post("/api/v1/auth/register",
                         object({{"loginName", "leo"}, {"password", "secret"}, {"phonenumber", "13800000012"},
                                 {"smsCode", outbox_value(local / "data" / "sms-outbox.txt", "13800000012")}}));
      ASSERT_EQ(reg.code(), 0) << row.name << reg.text;
      device = c.post("/api/v1/ai/device/register", object({{"deviceId", "d"}}), "",
                      {{"X-User-Token", reg.text_at("accessToken")}})
                   .text_at("accessToken");
    } else {
      // Without an account the device is a guest; it has a valid token but no balance to charge.
      device = c.post("/api/v1/ai/device/register", object({{"deviceId", "d"}})).text_at("accessToken");
    }
    Reply r = c.post("/api/v1/ai/chat-stream",
                     R"({"model":")" + row.model + R"(","messages":[{"role":"user","content":"hi"}]})", device);
    // Failures come as items in the answer under HTTP 200, so a client has to look for error_code
    // and cannot go by the status.
    EXPECT_EQ(r.status, 200) << row.name;
    EXPECT_NE(r.text.find("\"error_code\":\"" + row.error_code + "\""), std::string::npos) << row.name << ": " << r.text;
    // Matters most for the last row, where the upstream's refusal quotes the key that it was
    // given.
    EXPECT_EQ(r.text.find(row.key), std::string::npos) << row.name << ": the key is never shown";
  }
}

TEST_F(Platform, VersionChecksDecideFromTheReleasesFolder) {
  auto releases = dir / "releases";
  // The content is 15 bytes long, as the size in the release files below says.
  dir.write("releases/kestrelwin-0.17.0.msi", "installer bytes");
  dir.write("releases/stable.json",
            R"({"version":"0.17.0","file":"kestrelwin-0.17.0.msi","size":15,"sha256":"ab12","releaseNotes":"notes","minVersion":"0.15.0"})");
  // A second release file for the stable channel, used only when the request carries the tag
  // "internal". It sets its decision itself, so even the build just before it is forced.
  dir.write("releases/stable-internal.json",
            R"({"version":"0.18.0-beta","file":"kestrelwin-0.17.0.msi","size":15,"sha256":"ab12","decision":"force"})");
  start({"--releases-dir", releases.string()});
  // The decision follows from comparing versions: 0.16.0 is older than 0.17.0 and gets a
  // recommendation, 0.14.9 is also below the minimum of 0.15.0 and is forced, and 1.0 is newer
  // although it has fewer parts. An unknown channel is no error and simply offers nothing.
  struct Row {
    const char* name;
    std::string body;
    int code;
    bool has_update;
    std::string decision, latest;
  } rows[] = {
      {"older build", R"({"platform":"p","currentVersion":"0.16.0","deviceId":"d"})", 0, true, "recommend", "0.17.0"},
      {"below the minimum", R"({"platform":"p","currentVersion":"0.14.9","deviceId":"d","channel":"stable","tags":[]})",
       0, true, "force", "0.17.0"},
      {"same build", R"({"platform":"p","currentVersion":"0.17.0","deviceId":"d"})", 0, false, "", "0.17.0"},
      {"newer build", R"({"platform":"p","currentVersion":"1.0","deviceId":"d"})", 0, false, "", "0.17.0"},
      {"beta audience", R"({"platform":"p","currentVersion":"0.17.0","deviceId":"d","tags":["internal"]})", 0, true,
       "force", "0.18.0-beta"},
      {"unknown channel", R"({"platform":"p","currentVersion":"0.1.0","deviceId":"d","channel":"nightly"})", 0, false,
       "", ""},
      {"path in channel", R"({"platform":"p","currentVersion":"0.1.0","deviceId":"d","channel":"../x"})", 400, false,
       "", ""},
      {"bad version", R"({"platform":"p","currentVersion":"latest","deviceId":"d"})", 400, false, "", ""},
      {"missing device", R"({"platform":"p","currentVersion":"0.1.0"})", 400, false, "", ""},
  };
  for (const Row& row : rows) {
    Reply r = client->post("/api/v1/version/check", row.body);
    ASSERT_EQ(r.code(), row.code) << row.name << ": " << r.text;
    // A refused request has no data to compare.
    if (row.code != 0) continue;
    EXPECT_EQ(r.data().get("hasUpdate")->as_bool(), row.has_update) << row.name;
    EXPECT_EQ(r.text_at("decision"), row.decision) << row.name;
    EXPECT_EQ(r.text_at("latestVersion"), row.latest) << row.name;
    if (row.has_update) {
      EXPECT_EQ(r.data().get("isForce")->as_bool(), row.decision == "force") << row.name;
      EXPECT_EQ(r.text_at("fileSha256"), "ab12");
      EXPECT_EQ(r.int_at("fileSize"), 15);
    }
  }
  Reply offer = client->post("/api/v1/version/check", rows[0].body);
  std::string url = offer.text_at("downloadUrl");
  ASSERT_TRUE(url.starts_with(server->base())) << url;
  EXPECT_EQ(client->get(url.substr(server->base().size())).text, "installer bytes");
  EXPECT_EQ(client->get("/api/v1/version/download/stable.jso").status, 404);
  // With %2F decoded this would lead out of the releases folder to the database beside it, a file
  // that does exist. The 404 thus comes from the name and not from a missing file.
  EXPECT_EQ(client->get("/api/v1/version/download/..%2Fdata%2Fplatform.sqlite").status, 404);
}

TEST_F(Platform, InstallAndErrorReportsAreStoredCapped) {
  start();
  // The log of 200000 characters is longer than what is kept, and the error code is sent as a
  // number; both come back changed from the database below.
  Reply install = client->post("/api/v1/version/install-report",
                               object({{"deviceId", "d"}, {"platform", "p"}, {"fromVer", "0.16.0"}, {"toVer", "0.17.0"},
                                       {"result", "failed"}, {"errorMsg", "MSI install failed errorlevel=1603"},
                                       {"errorCode", 1603}, {"installerLog", std::string(200000, 'x')},
                                       {"wrapperLog", "w"}}));
  ASSERT_EQ(install.code(), 0) << install.text;
  EXPECT_EQ(client->post("/api/v1/version/install-report", object({{"deviceId", "d"}})).msg(), "缺少参数 result");
  Reply error = client->post("/api/v1/client/error-report",
                             object({{"deviceId", "d"}, {"appVersion", "0.16.0"}, {"platform", "p"},
                                     {"category", "frontend"}, {"errorCode", "fe:runtime-unknown"},
                                     {"message", "boom"}, {"occurredAt", "2026-12-14T10:00:00.000Z"}}));
  ASSERT_EQ(error.code(), 0) << error.text;
  EXPECT_EQ(client->post("/api/v1/client/error-report", object({{"category", "frontend"}})).msg(), "缺少参数 message");
  client.reset();
  // The server is stopped first, so the database is read after its last write.
  server.reset();
  auto db = sqlite::Connection::open((data() / "platform.sqlite").string());
  ASSERT_TRUE(db);
  // Sent as a number and stored as text, so codes such as "fe:runtime-unknown" fit the same kind
  // of field.
  EXPECT_EQ(*(*db)->query_text("SELECT error_code FROM install_reports"), "1603");
  // The log is cut to 102400 characters, 100 times 1024, and the report is still accepted.
  EXPECT_EQ(*(*db)->query_int("SELECT length(installer_log) FROM install_reports"), 102400);
  EXPECT_EQ(*(*db)->query_text("SELECT message FROM error_reports WHERE category = 'frontend'"), "boom");
}

}  // namespace
}  // namespace kw::test
