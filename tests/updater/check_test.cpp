/*
 * Runs check_for_update against a loopback HTTP server and compares its outcome, flattened to one
 * string by show, with the text expected. The fixture's handler answers every POST with the
 * current status and reply and records what arrived, so table tests change those two members
 * between calls. Tests that need delays, streaming or size limits register their own routes before
 * the server starts, and change the updater environment before calling. The TLS test stands apart
 * from the fixture, with its own server, app handle and environment.
 */
#include <gtest/gtest.h>

#include "updater/updater_fixture.h"

namespace kw::commands {
namespace {

using namespace std::chrono_literals;

// The base goes in untouched, so any trimming seen in a result is the work of check_for_update.
// The two optional fields start absent, and a test that needs them sets them on the returned
// request.
VersionCheckInvokeRequest request_for(std::string base) {
  return VersionCheckInvokeRequest{.server_base = std::move(base),
                                   .platform = "desktop-linux-x64",
                                   .current_version = "0.16.0",
                                   .device_id = "dev-1",
                                   .channel = std::nullopt,
                                   .tags = std::nullopt};
}

// An error with an empty message shows as "err " with nothing after it, which keeps it distinct
// from a success and lets a table row expect it.
std::string show(const Result<VersionCheckInvokeResponse, std::string>& r) {
  return r ? "ok " + records::to_json_text(*r) : "err " + r.error();
}

class VersionCheck : public UpdaterTest {
 protected:
  std::mutex seen_mutex;
  // The handler fills all three in one locked step, so index i in each belongs to the same
  // request.
  std::vector<std::string> paths, bodies, content_types;  // guarded by seen_mutex
  // status and reply are read by the handler without the lock. That holds because a test writes
  // them only while no request is under way: each check blocks until it has its result, and the
  // next row is set after that.
  int status = 200;
  std::string reply;

  void serve() {
    // The pattern takes any path, so a request to a wrong address is still answered and is caught
    // by what paths recorded, not by a 404.
    server.routes().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seen_mutex);
        paths.push_back(req.path);
        bodies.push_back(req.body);
        content_types.push_back(req.get_header_value("Content-Type"));
      }
      res.status = status;
      res.set_content(reply, "application/json");
    });
    server.start();
  }
};

TEST_F(VersionCheck, BaseAddressIsTrimmedAndChecked) {
  reply = R"({"code":0,"data":{"hasUpdate":false}})";
  serve();
  std::string port_base = server.base();
  struct Row {
    std::string base;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{
           {" \t" + port_base + "///\n", R"(ok {"hasUpdate":false})"},
           {"\u3000" + port_base + "/\u00A0", R"(ok {"hasUpdate":false})"},
           {"", "err 无效的 serverBase: "},
           {"  ///  ", "err 无效的 serverBase:   ///  "},
           {" /api/ ", "err 无效的 serverBase:  /api/ "},
           {" HTTP://127.0.0.1/ ", "err serverBase 须为 http(s) URL: HTTP://127.0.0.1"},
           {"ftp://example.com//", "err serverBase 须为 http(s) URL: ftp://example.com"},
           {"127.0.0.1:3002", "err serverBase 须为 http(s) URL: 127.0.0.1:3002"},
       }) {
    EXPECT_EQ(show(check_for_update(app, request_for(row.base))), row.expected) << row.base;
  }
  std::lock_guard lock(seen_mutex);
  // Only the two accepted rows reached the server, and each base was joined to the path with a
  // single slash.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/version/check", "/api/v1/version/check"}));
}

// Bodies are compared byte for byte. An absent optional leaves its key out, while an empty string
// or an empty list is still sent as "" or []. Non-ASCII text goes out as plain UTF-8, with only
// the quote escaped.
TEST_F(VersionCheck, PostsExactlyTheGivenFieldsInKeyOrder) {
  reply = R"({"code":0,"data":{"hasUpdate":false}})";
  serve();
  struct Row {
    std::optional<std::string> channel;
    std::optional<std::vector<std::string>> tags;
    std::string body;
  };
  // Keys are in alphabetical order, so channel comes before these three and tags after them; each
  // row's body is built around this middle part.
  const std::string common = R"("currentVersion":"0.16.0","deviceId":"dev-1","platform":"desktop-linux-x64")";
  std::vector<Row> rows{
      {std::nullopt, std::nullopt, "{" + common + "}"},
      {"", std::vector<std::string>{}, R"({"channel":"",)" + common + R"(,"tags":[]})"},
      {"stable", std::vector<std::string>{"beta", "引号\""}, R"({"channel":"stable",)" + common +
                                                                 R"(,"tags":["beta","引号\""]})"},
      {std::nullopt, std::vector<std::string>{"x"}, "{" + common + R"(,"tags":["x"]})"},
  };
  for (const auto& row : rows) {
    auto req = request_for(server.base());
    req.channel = row.channel;
    req.tags = row.tags;
    // A failed call stops the test here, since the later comparison pairs bodies with rows by
    // position.
    ASSERT_TRUE(check_for_update(app, req));
  }
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(bodies.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(bodies[i], rows[i].body);
    EXPECT_EQ(content_types[i], "application/json");
  }
}

// The rows pin the order of the checks. A status outside 2xx is reported before the body counts,
// so a 404 with a valid envelope is still an error. Then the whole body must decode: code 7 with
// an ill-typed hasUpdate is unreadable, not "bad". Then a non-zero code yields msg, even an empty
// one, or a text with the code when msg is null or absent. Last, data must be present. Envelope
// and decision may also be arrays in field order; unknown keys are dropped and null fields left
// out of the result.
TEST_F(VersionCheck, EveryReplyEnvelopeAndStatus) {
  serve();
  const std::string url = server.url("/api/v1/version/check");
  const std::string unreadable = "err 解析版本检查响应失败: error decoding response body";
  struct Row {
    int status;
    std::string reply;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{
           {200, R"({"code":0,"data":{"hasUpdate":false}})", R"(ok {"hasUpdate":false})"},
           {200, R"({"code":0,"msg":"ignored","data":{"isForce":false,"hasUpdate":true,"fileSize":123,"x":[1,{}]}})",
            R"(ok {"hasUpdate":true,"fileSize":123,"isForce":false})"},
           {200,
            R"({"extra":null,"data":{"isForce":true,"decision":"force","releaseNotes":"说明\n","installerKind":"nsis",)"
            R"("fileSignature":"sig","fileSha256":"AB","fileSize":18446744073709551615,"downloadUrl":"https://x/a.exe",)"
            R"("latestVersion":"1.2.3","hasUpdate":true},"code":0})",
            R"(ok {"hasUpdate":true,"latestVersion":"1.2.3","downloadUrl":"https://x/a.exe",)"
            R"("fileSize":18446744073709551615,"fileSha256":"AB","fileSignature":"sig","installerKind":"nsis",)"
            R"("releaseNotes":"说明\n","decision":"force","isForce":true})"},
           {200, R"({"code":0,"data":{"hasUpdate":true,"latestVersion":null,"isForce":null}})",
            R"(ok {"hasUpdate":true})"},
           {201, R"([0,null,{"hasUpdate":true}])", R"(ok {"hasUpdate":true})"},
           {299, R"({"code":0,"data":[false,null,null,null,null,null,null,null,null,null]})",
            R"(ok {"hasUpdate":false})"},
           {200, R"({"code":3})", "err 版本检查失败 code=3"},
           {200, R"({"code":3,"msg":""})", "err "},
           {200, R"({"code":-1,"msg":null})", "err 版本检查失败 code=-1"},
           {200, R"({"code":7,"msg":"设备被禁用","data":{"hasUpdate":true}})", "err 设备被禁用"},
           {200, R"({"code":0,"data":null})", "err 版本检查响应缺少 data 字段"},
           {200, R"({"code":0})", "err 版本检查响应缺少 data 字段"},
           {200, R"({"code":7,"msg":"bad","data":{"hasUpdate":"yes"}})", unreadable},
           {200, R"({"code":0,"data":{"latestVersion":"1"}})", unreadable},
           {200, R"({"code":0,"data":{"hasUpdate":true,"fileSize":-1,"fileSize":2}})", unreadable},
           {200, R"({"code":0,"data":[true,null,null,"12",null,null,null,null,null,null]})", unreadable},
           {200, R"({"code":1.0})", unreadable},
           {200, R"({"code":2147483648})", unreadable},
           {200, R"({"code":0,"code":0,"data":{"hasUpdate":true}})", unreadable},
           {200, R"({"code":0,"data":{"hasUpdate":true}} {})", unreadable},
           {200, R"([0])", unreadable},
           {200, R"([0,null,[true]])", unreadable},
           {200, "<html>busy</html>", unreadable},
           {200, "", unreadable},
           {404, R"({"code":0,"data":{"hasUpdate":true}})", "err 版本检查 HTTP 404 Not Found (" + url + ")"},
           {500, "", "err 版本检查 HTTP 500 Internal Server Error (" + url + ")"},
           {418, "", "err 版本检查 HTTP 418 I'm a teapot (" + url + ")"},
           {599, "", "err 版本检查 HTTP 599 <unknown status code> (" + url + ")"},
           {302, "", "err 版本检查 HTTP 302 Found (" + url + ")"},
       }) {
    status = row.status;
    reply = row.reply;
    // The added slash must vanish in trimming, or the address in the status messages would differ
    // from url.
    EXPECT_EQ(show(check_for_update(app, request_for(server.base() + "/"))), row.expected)
        << row.status << " " << row.reply;
  }
}

// One ill-typed optional field is enough to lose the whole answer; it is not treated as absent.
// Numbers are judged by form as well as value: 1e3 is refused though it equals 1000, and
// 18446744073709551616 is one more than an unsigned 64-bit integer holds.
TEST_F(VersionCheck, AValueOfTheWrongKindAnywhereRefusesTheWholeReply) {
  serve();
  const std::string unreadable = "err 解析版本检查响应失败: error decoding response body";
  for (const std::string field : {
           R"("fileSize":"1000")",
           R"("fileSize":-5)",
           R"("fileSize":1.5)",
           R"("fileSize":1e3)",
           R"("fileSize":18446744073709551616)",
           R"("fileSize":[1000])",
           R"("isForce":1)",
           R"("isForce":"true")",
           R"("latestVersion":18)",
           R"("downloadUrl":["https://x/a.exe"])",
           R"("fileSha256":{"hex":"ab"})",
           R"("fileSignature":true)",
           R"("installerKind":1)",
           R"("releaseNotes":false)",
           R"("decision":{})",
       }) {
    // The rest of the reply is valid, so the field under test is the only possible cause of the
    // refusal.
    reply = R"({"code":0,"data":{"hasUpdate":true,)" + field + "}}";
    EXPECT_EQ(show(check_for_update(app, request_for(server.base()))), unreadable) << field;
  }
  // The envelope's own fields and the array form of the decision alike.
  for (const std::string whole : {
           R"({"code":"0","data":{"hasUpdate":true}})",
           R"({"code":0,"data":{"hasUpdate":0}})",
           R"({"code":0,"msg":7,"data":{"hasUpdate":true}})",
           R"({"code":0,"data":"none"})",
           R"({"code":0,"data":[true,null,null,null,null,null,null,null,null,1]})",
           R"({"code":0,"data":[true,null,null,-1,null,null,null,null,null,null]})",
           R"([0,null,{"hasUpdate":true,"isForce":1}])",
       }) {
    reply = whole;
    EXPECT_EQ(show(check_for_update(app, request_for(server.base()))), unreadable) << whole;
  }
}

// The message tells which stage ran out of time: before the head it is a failed request, after it
// a failed reading of the reply. Both calls together should take about 600 ms, so the 4 s bound
// shows that neither waited out the server's 5 s hold.
TEST_F(VersionCheck, TimeOutBeforeTheHeadAndWhileReadingTheBody) {
  env->check_timeout = 300ms;
  server.routes().Post("/slow-head/api/v1/version/check", [this](const httplib::Request&, httplib::Response& res) {
    server.hold(5s);
    res.set_content(R"({"code":0,"data":{"hasUpdate":false}})", "application/json");
  });
  server.routes().Post("/slow-body/api/v1/version/check", [this](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes but writes 10, so the client has a complete head and part of a body when
    // the time runs out.
    res.set_content_provider(100, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
      sink.write("{\"code\":0,", 10);
      server.hold(5s);
      return false;
    });
  });
  server.start();
  auto started_at = std::chrono::steady_clock::now();
  auto head = check_for_update(app, request_for(server.url("/slow-head")));
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("版本检查请求失败: Timeout was reached")) << head.error();
  auto body = check_for_update(app, request_for(server.url("/slow-body")));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("解析版本检查响应失败: Timeout was reached")) << body.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 4s);
}

// A reply is read up to the limit and refused past it, whether it says its
// length or not; a reply of exactly the limit is read as any other.
TEST_F(VersionCheck, AReplyPastTheLimitIsRefused) {
  env->check_reply_limit = 1000;
  const std::string envelope = R"({"code":0,"data":{"hasUpdate":false}})";
  // JSON allows trailing spaces, so padding changes the size alone: the envelope's 37 bytes plus
  // 963 spaces make 1000, and longer is 1001.
  const std::string exact = envelope + std::string(1000 - envelope.size(), ' ');
  const std::string longer = exact + " ";
  auto post = [this](const std::string& path, std::string body, bool chunked) {
    // The body is captured by value because the handler runs long after post has returned and its
    // parameter is gone.
    server.routes().Post(path + "/api/v1/version/check", [body, chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) return res.set_content(body, "application/json");
      res.set_chunked_content_provider("application/json", [body](size_t, httplib::DataSink& sink) {
        // Pieces of 100 bytes mean that no single one passes the limit; the 1001-byte body ends
        // with a piece of one byte, and that byte must tip the running total.
        for (size_t at = 0; at < body.size(); at += 100) sink.write(body.data() + at, std::min<size_t>(100, body.size() - at));
        sink.done();
        return true;
      });
    });
  };
  post("/exact", exact, false);
  post("/exact-chunked", exact, true);
  post("/long", longer, false);
  post("/long-chunked", longer, true);
  server.start();
  const std::string refused = "err 解析版本检查响应失败: 响应超过 1000 字节的上限";
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/exact", R"(ok {"hasUpdate":false})"},
           {"/exact-chunked", R"(ok {"hasUpdate":false})"},
           {"/long", refused},
           {"/long-chunked", refused},
       }) {
    EXPECT_EQ(show(check_for_update(app, request_for(server.url(path)))), expected) << path;
  }
}

// A 256 MiB reply (as a hostile or broken server might send) is refused at
// the default limit: the exchange ends there, so what the server got to
// send is the limit and what the sockets hold, never the whole reply.
TEST_F(VersionCheck, AHugeReplyIsRefusedWithoutBeingRead) {
  const uint64_t huge = uint64_t{256} << 20;
  // Atomic because the server's thread adds to it while the test's thread resets and reads it.
  std::atomic<uint64_t> sent{0};
  auto provide = [&sent, huge](size_t, httplib::DataSink& sink) {
    static const std::string prefix = R"({"code":0,"data":{"hasUpdate":true,"releaseNotes":")";
    // The first piece opens a releaseNotes string that the 256 KiB pieces of 'n' never close.
    std::string part = sent == 0 ? prefix : std::string(256 << 10, 'n');
    if (sent + part.size() > huge) return false;
    if (!sink.write(part.data(), part.size())) return false;  // the client has gone
    // Counted only after the write succeeded, so a piece refused because the client left is not
    // included.
    sent += part.size();
    return true;
  };
  server.routes().Post("/chunked/api/v1/version/check", [provide](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", provide);
  });
  server.routes().Post("/sized/api/v1/version/check", [provide, huge](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(huge, "application/json",
                             [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  });
  server.start();
  for (const std::string path : {"/chunked", "/sized"}) {
    // Starts the count afresh for each path, which also makes provide send the JSON prefix again.
    sent = 0;
    EXPECT_EQ(show(check_for_update(app, request_for(server.url(path)))),
              "err 解析版本检查响应失败: 响应超过 524288 字节的上限")
        << path;
    // 64 MiB is a quarter of the full reply and far above the 512 KiB limit, which leaves ample
    // room for what socket buffers take in before the client's close is noticed.
    EXPECT_LT(sent.load(), uint64_t{64} << 20) << path;
  }
}

TEST_F(VersionCheck, NoServerIsARequestFailure) {
  // Starting and stopping a server yields a well-formed address on a port where nothing listens
  // any more.
  server.start();
  std::string base = server.base();
  server.stop();
  auto got = check_for_update(app, request_for(base));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("版本检查请求失败: Couldn't connect to server")) << got.error();
}

TEST(VersionCheckTls, TrustsOnlyTheConfiguredAuthority) {
  test::TestCa ca;
  test::LoopbackServer server(ca.server_cert, ca.server_key);
  server.routes().Post("/api/v1/version/check", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"data":{"hasUpdate":true,"latestVersion":"9.9.9"}})", "application/json");
  });
  server.start();
  shell::AppHandle app{shell::HostHooks{}};
  auto env = std::make_unique<UpdaterEnvironment>(machine_updater_environment());
  // The app takes ownership of the environment below, so this plain pointer is kept to change it
  // later and must not be used once the app is gone.
  auto* e = env.get();
  app.manage(std::move(env));

  // With the machine's own settings the test authority is unknown and the call must fail. Only the
  // prefix is compared, as the rest is the TLS library's wording.
  auto untrusted = check_for_update(app, request_for(server.base()));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("版本检查请求失败: ")) << untrusted.error();

  // Nothing but the authority file changes between the two calls, so the success that follows is
  // due to it, and shows that the setting is read at each check.
  e->ca_file = ca.ca_cert.string();
  EXPECT_EQ(show(check_for_update(app, request_for(server.base()))), R"(ok {"hasUpdate":true,"latestVersion":"9.9.9"})");
}

}  // namespace
}  // namespace kw::commands
