/*
 * Calls the download, cancel, clean-up and open-folder functions directly against loopback
 * servers, and checks the returned result together with the progress events and the files left in
 * the updates folder. Tests adjust the clock, limits and timeouts in `env` before the call they
 * affect, and add their routes before the server starts. Downloads that must be caught midway run
 * on a thread of their own while the test thread cancels or inspects them. A second fixture adds
 * replies that pause at a gate, so that two downloads of one file name can be made to overlap in a
 * known order.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../shell/host_test_support.h"
#include "common/unique_fd.h"
#include "updater/updater_fixture.h"

namespace kw::commands {
namespace {

using namespace std::chrono_literals;
using kw::testing::read_file;
using kw::testing::write_file;

// Flattens a result into text, so one comparison covers the outcome and either all the fields or
// the message.
std::string show(const Result<DownloadInstallerResult, std::string>& r) {
  return r ? "ok " + records::to_json_text(*r) : "err " + r.error();
}

// Base for the download tests: it adds ready-made routes and a view of the updates folder to the
// updater fixture.
class Download : public UpdaterTest {
 protected:
  // Counts requests to routes made by serve() and to the gated route of TwoDownloads, but not
  // those to serve_stalling(). It is atomic because handlers run on server threads while the test
  // reads it.
  std::atomic<int> requests{0};

  // Serves `body` at `path` with a Content-Length.
  void serve(const std::string& path, std::string body) {
    // `body` is captured by value, as the handler runs long after serve() has returned.
    server.routes().Get(path, [this, body](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(body, "application/octet-stream");
    });
  }

  // Sends 100,000 bytes of an announced MiB at `path`, then nothing until
  // the server stops.
  void serve_stalling(const std::string& path) {
    server.routes().Get(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
        std::string part(100'000, 'x');
        sink.write(part.data(), part.size());
        // The 60 s are far longer than the time bounds in the tests, so a download that ends
        // sooner was ended by the client's side.
        server.hold(60s);
        return false;
      });
    });
  }

  // Whether `updates` holds exactly one download's temporary file and
  // nothing else.
  bool only_a_temporary_file() {
    auto names = files_in_updates();
    return names.size() == 1 && names[0].starts_with(".kw-download..");
  }

  // Leftovers in `updates` besides the named files.
  std::vector<std::string> files_in_updates() {
    // Lists every entry, folders and links included. A missing updates folder gives an empty list,
    // so "no files left" also holds when the folder was never made.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates(), ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the callers compare with fixed lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // With a clock that stands still, time can never trigger a progress event. Only byte counts do,
  // which makes the expected event lists exact for small bodies.
  void freeze_clock() {
    auto frozen = std::chrono::steady_clock::now();
    env->steady_now = [frozen] { return frozen; };
  }
};

// Bad input is refused before anything is created or sent. The scheme must be lower case with no
// space before it, and a name may hold no slash, backslash, NUL or "..", even inside a longer name
// such as "setup..exe".
TEST_F(Download, AddressAndFileNameAreCheckedFirst) {
  struct Row {
    std::string url;
    std::string filename;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{
           {"HTTPS://example.com/a.exe", "a.exe", "err 仅支持 http(s) URL,收到: HTTPS://example.com/a.exe"},
           {" https://example.com/a.exe", "a.exe", "err 仅支持 http(s) URL,收到:  https://example.com/a.exe"},
           {"ftp://example.com/a.exe", "a.exe", "err 仅支持 http(s) URL,收到: ftp://example.com/a.exe"},
           {"http:/example.com", "a.exe", "err 仅支持 http(s) URL,收到: http:/example.com"},
           {"http://", "", "err 文件名非法: "},
           {"https://x/", "dir/a.exe", "err 文件名非法: dir/a.exe"},
           {"https://x/", "dir\\a.exe", "err 文件名非法: dir\\a.exe"},
           {"https://x/", "..", "err 文件名非法: .."},
           {"https://x/", "setup..exe", "err 文件名非法: setup..exe"},
           {"https://x/", std::string("a.exe\0.txt", 10), "err 文件名非法: " + std::string("a.exe\0.txt", 10)},
       }) {
    EXPECT_EQ(show(download_installer(app, row.url, "", 0, row.filename)), row.expected) << row.url << row.filename;
  }
  EXPECT_FALSE(fs::exists(updates()));
  EXPECT_TRUE(progress().empty());
}

TEST_F(Download, AVerifiedDownloadTakesItsFinalName) {
  std::string body = body_of(300'000);
  serve("/kw-setup.exe", body);
  server.start();
  freeze_clock();
  // The digest goes in as upper case and the answer carries it as sha256_of writes it, so the
  // comparison ignores case.
  auto got = download_installer(app, server.url("/kw-setup.exe"), upper(sha256_of(body)), body.size(), "kw-setup.exe");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, (updates() / "kw-setup.exe").string());
  EXPECT_EQ(got->bytes, body.size());
  EXPECT_EQ(got->sha256, sha256_of(body));
  EXPECT_EQ(read_file(updates() / "kw-setup.exe"), body);
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"kw-setup.exe"}));
  // 300,000 bytes are less than the MiB needed for an event in between, so only the opening and
  // closing events appear.
  EXPECT_EQ(progress(), (std::vector<DownloadProgress>{{0, 300'000, 0}, {300'000, 300'000, 100}}));
}

TEST_F(Download, FollowsARedirectAndSpeaksTls) {
  test::TestCa ca;
  // A second server, with a certificate from the test's own authority. The fixture's plain server
  // is not started here.
  test::LoopbackServer tls(ca.server_cert, ca.server_key);
  std::string body = body_of(70'000);
  tls.routes().Get("/final.msi", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  tls.routes().Get("/old.msi", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final.msi"); });
  tls.start();
  // The client has to be told about this authority, since it exists only for the test and the
  // certificate could not be verified without it.
  env->ca_file = ca.ca_cert.string();
  auto got = download_installer(app, tls.url("/old.msi"), sha256_of(body), body.size(), "kw.msi");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(updates() / "kw.msi"), body);
}

TEST_F(Download, ProgressEventsAreThrottledByBytesAndTime) {
  // 3,158,073 bytes: three whole MiB and a short rest.
  const size_t size = 3 * (1 << 20) + 12'345;
  std::string body = body_of(size);
  serve("/big.exe", body);
  server.start();

  // A frozen clock: an event only once a further MiB has arrived.
  freeze_clock();
  ASSERT_TRUE(download_installer(app, server.url("/big.exe"), "", 0, "big.exe"));
  auto by_bytes = progress();
  // Events fall on the ends of received pieces, so each step may run a little over a MiB. Three
  // steps fit only if the overrun stays within the last 12,345 bytes. With the opening and closing
  // events that makes four or five in all.
  ASSERT_GE(by_bytes.size(), 4u);
  EXPECT_EQ(by_bytes.front(), (DownloadProgress{0, size, 0}));
  EXPECT_EQ(by_bytes.back(), (DownloadProgress{size, size, 100}));
  // The last event is left out, because it comes at the end of the transfer however few bytes
  // arrived since the one before.
  for (size_t i = 1; i + 1 < by_bytes.size(); ++i) {
    EXPECT_GE(by_bytes[i].bytes - by_bytes[i - 1].bytes, 1u << 20) << i;
    EXPECT_EQ(by_bytes[i].total, size);
    // The division rounds down: 1,048,576 of 3,158,073 bytes is 33 percent.
    EXPECT_EQ(by_bytes[i].percent, by_bytes[i].bytes * 100 / size);
  }
  EXPECT_LE(by_bytes.size(), 5u);

  // A clock that moves 250 ms per reading: an event for every piece.
  {
    std::lock_guard lock(mutex);
    events.clear();
  }
  // The time point is shared, so copies of the lambda all advance the same clock.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  env->steady_now = [t] { return *t += 250ms; };
  ASSERT_TRUE(download_installer(app, server.url("/big.exe"), "", 0, "big.exe"));
  auto by_time = progress();
  // The exact count depends on how the network cuts the body into pieces, so the test asks only
  // for clearly more events than byte counts alone gave.
  EXPECT_GT(by_time.size(), by_bytes.size() + 4);
  for (size_t i = 1; i < by_time.size(); ++i) EXPECT_GE(by_time[i].bytes, by_time[i - 1].bytes);
  EXPECT_EQ(by_time.back(), (DownloadProgress{size, size, 100}));
}

// Shows which total the events carry: the caller's announced size if there is one, otherwise the
// reply's length, and 0 while neither is known.
TEST_F(Download, WithoutALengthTheLastEventCarriesTheBytes) {
  std::string body = body_of(5000);
  server.routes().Get("/chunked.exe", [body](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  serve("/sized.exe", body);
  server.start();
  freeze_clock();
  ASSERT_TRUE(download_installer(app, server.url("/chunked.exe"), "", 0, "a.exe"));
  // While the length is unknown, total and percent are 0. The closing event then uses the 5,000
  // received bytes as its total.
  EXPECT_EQ(progress(), (std::vector<DownloadProgress>{{0, 0, 0}, {5000, 5000, 100}}));

  // The announced size wins over the reply's length.
  {
    std::lock_guard lock(mutex);
    events.clear();
  }
  auto got = download_installer(app, server.url("/sized.exe"), "", 20'000, "b.exe");
  EXPECT_EQ(show(got), "err 字节数不匹配:期望 20000,实际 5000");
  // The closing event says 100 percent although only 5,000 of 20,000 bytes came. It marks the end
  // of the transfer and not its success, so a caller must go by the result.
  EXPECT_EQ(progress(), (std::vector<DownloadProgress>{{0, 20'000, 0}, {5000, 20'000, 100}}));
}

TEST_F(Download, ACachedFileWithTheDigestIsReusedWithoutNetwork) {
  std::string cached = "cached installer";
  write_file(updates() / "kw.exe", cached);
  serve("/kw.exe", "fresh installer");
  server.start();
  // The announced 999 bytes do not match the 16 cached ones, yet the file is reused: a matching
  // digest alone decides. No request is made and no event is sent.
  auto got = download_installer(app, server.url("/kw.exe"), upper(sha256_of(cached)), 999, "kw.exe");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(show(got), "ok " + records::to_json_text(DownloadInstallerResult{(updates() / "kw.exe").string(),
                                                                              cached.size(), sha256_of(cached)}));
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(progress().empty());
}

TEST_F(Download, ACachedFileIsReplacedWhenItsDigestDiffersOrNoneIsGiven) {
  std::string fresh = "fresh installer";
  serve("/kw.exe", fresh);
  server.start();
  struct Row {
    const char* name;
    std::string expected_sha;
  };
  // Both texts are 15 bytes long, so size cannot tell them apart. Without a digest there is
  // nothing to check the old file against, and it is downloaded again.
  for (const auto& row : std::vector<Row>{{"wrong digest", sha256_of(fresh)}, {"no digest", ""}}) {
    write_file(updates() / "kw.exe", "stale installer");
    // `requests` keeps counting over the rows, so each row compares with the count it began with.
    int before = requests;
    auto got = download_installer(app, server.url("/kw.exe"), row.expected_sha, 0, "kw.exe");
    ASSERT_TRUE(got) << row.name << ": " << got.error();
    EXPECT_EQ(got->sha256, sha256_of(fresh)) << row.name;
    EXPECT_EQ(read_file(updates() / "kw.exe"), fresh) << row.name;
    EXPECT_EQ(requests, before + 1) << row.name;
  }
}

// A download that fails its check leaves no file of its own. What happens to an older file under
// the final name depends on whether a digest was given.
TEST_F(Download, MismatchesLeaveNoTemporaryOrFinalFile) {
  std::string body = body_of(4096);
  serve("/kw.exe", body);
  server.start();
  freeze_clock();
  // The mixed case comes back unchanged in the message, which quotes the digest as the caller
  // wrote it.
  const std::string wrong = "ABC0000000000000000000000000000000000000000000000000000000000def";
  struct Row {
    const char* name;
    std::string sha;
    uint64_t size;
    bool older_final;  // an older final file exists beforehand
    std::string expected;
    bool final_left;
  };
  // With a digest, an older file that does not match it is removed before the download, so it is
  // gone even though the new one fails. Without a digest the older file stays until a finished
  // download replaces it, so a size mismatch leaves it whole. A size of 0 means none was
  // announced.
  for (const auto& row : std::vector<Row>{
           {"size", "", 4097, false, "err 字节数不匹配:期望 4097,实际 4096", false},
           {"digest", wrong, 4096, false, "err SHA-256 不匹配:期望 " + wrong + ",实际 " + sha256_of(body), false},
           {"size, older file kept", "", 5000, true, "err 字节数不匹配:期望 5000,实际 4096", true},
           {"digest, older file removed first", wrong, 0, true,
            "err SHA-256 不匹配:期望 " + wrong + ",实际 " + sha256_of(body), false},
       }) {
    // Each row starts without an updates folder and with no events, so nothing carries over from
    // the row before.
    std::error_code ec;
    fs::remove_all(updates(), ec);
    if (row.older_final) write_file(updates() / "kw.exe", "older");
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    EXPECT_EQ(show(download_installer(app, server.url("/kw.exe"), row.sha, row.size, "kw.exe")), row.expected)
        << row.name;
    EXPECT_EQ(files_in_updates(), row.final_left ? std::vector<std::string>{"kw.exe"} : std::vector<std::string>{})
        << row.name;
    if (row.final_left) {
      EXPECT_EQ(read_file(updates() / "kw.exe"), "older");
    }
    auto events = progress();
    ASSERT_FALSE(events.empty()) << row.name;
    // The bytes are checked after the closing event, so even a refused file has reported 100
    // percent.
    EXPECT_EQ(events.back().percent, 100) << row.name;
  }
}

// A reply longer than announced is stopped at the piece that goes over,
// not read to its end: it can only be a wrong file.
TEST_F(Download, MoreBytesThanAnnouncedStopTheDownloadAtOnce) {
  const size_t size = 8 << 20;
  serve("/big.exe", body_of(size));
  server.start();
  auto got = download_installer(app, server.url("/big.exe"), "", 1000, "kw.exe");
  ASSERT_FALSE(got);
  const std::string prefix = "字节数不匹配:期望 1000,实际 ";
  ASSERT_TRUE(got.error().starts_with(prefix)) << got.error();
  // The count in the message depends on the size of the piece that went over, so it is read back
  // and checked against a range. Staying below 1 MiB of the 8 MiB body shows that the transfer was
  // cut short.
  uint64_t received = std::stoull(got.error().substr(prefix.size()));
  EXPECT_GT(received, 1000u);
  EXPECT_LT(received, 1u << 20);
  // The piece that passes the announced size is not reported, so no event shows more bytes than
  // its total.
  for (const auto& event : progress()) {
    EXPECT_LE(event.bytes, 1000u);
    EXPECT_EQ(event.total, 1000u);
  }
  EXPECT_TRUE(files_in_updates().empty());
}

TEST_F(Download, ACancelEndsAStalledDownloadAndLeavesNoFile) {
  serve_stalling("/stalls.exe");
  server.start();
  // With nothing running there is nothing to cancel, and a cancel without a name does not affect
  // the download started next.
  EXPECT_FALSE(cancel_installer_download(app));
  std::optional<Result<DownloadInstallerResult, std::string>> got;
  // `got` is written by this thread and read only after join(), so it needs no lock. The checks
  // before the join use EXPECT, because an ASSERT would return while the thread is still joinable
  // and std::terminate would end the whole test program.
  std::thread download([&] { got = download_installer(app, server.url("/stalls.exe"), "", 0, "kw.exe"); });
  // Under way: the head has come and the temporary file is there.
  EXPECT_TRUE(test::wait_for([&] { return only_a_temporary_file(); }, 10s));
  // Stalled, it still reports the bytes that came before the server went quiet.
  EXPECT_TRUE(test::wait_for(
      [&] {
        // 100,000 * 100 / 1,048,576 rounds down to 9 percent. This event arrives though less than
        // a MiB has come, because time has passed on the real clock.
        auto events = progress();
        return !events.empty() && events.back() == DownloadProgress{100'000, 1 << 20, 9};
      },
      10s));
  auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel_installer_download(app));
  download.join();
  // Far below the server's 60 s hold, so it was the cancel that ended the wait for data.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(show(*got), "err 下载已取消");
  EXPECT_TRUE(files_in_updates().empty());
  // A finished download is no longer there to cancel, whichever way it ended.
  EXPECT_FALSE(cancel_installer_download(app));
}

// A cancel that names an unknown download returns false but is remembered. It stops the next
// download of that name before any request, file or event, and is then used up.
TEST_F(Download, ACancelNamingADownloadThatHasNotStartedEndsItAsItStarts) {
  serve("/kw.exe", body_of(4096));
  server.start();
  // The page's cancel may reach the native side before the download it asked for.
  EXPECT_FALSE(cancel_installer_download(app, "flow-1"));
  EXPECT_EQ(show(download_installer(app, server.url("/kw.exe"), "", 0, "kw.exe", "flow-1")), "err 下载已取消");
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(files_in_updates().empty());
  EXPECT_TRUE(progress().empty());
  // Another download, and the same name once its cancel was used, run as usual.
  EXPECT_TRUE(download_installer(app, server.url("/kw.exe"), "", 0, "kw.exe", "flow-2"));
  EXPECT_TRUE(download_installer(app, server.url("/kw.exe"), "", 0, "kw.exe", "flow-1"));
  // One request each for the two later downloads, and still none for the cancelled one.
  EXPECT_EQ(requests.load(), 2);
}

TEST_F(Download, ACancelNamingARunningDownloadEndsThatOneOnly) {
  serve_stalling("/stalls.exe");
  server.start();
  std::optional<Result<DownloadInstallerResult, std::string>> got;
  std::thread download([&] { got = download_installer(app, server.url("/stalls.exe"), "", 0, "kw.exe", "flow-3"); });
  EXPECT_TRUE(test::wait_for([&] { return only_a_temporary_file(); }, 10s));
  // A name that is not running returns false and leaves the running download alone.
  EXPECT_FALSE(cancel_installer_download(app, "some other flow"));
  EXPECT_TRUE(cancel_installer_download(app, "flow-3"));
  download.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(show(*got), "err 下载已取消");
  EXPECT_TRUE(files_in_updates().empty());
}

// Two tabs (or a retry) asking for one file name at once. Each request to
// /same.exe is answered by the next of `replies`; one with a gate sends its
// first half, then waits until the test has opened more gates than its
// number. `order` notes when each reply began and ended.
class TwoDownloads : public Download {
 protected:
  // One scripted answer. Replies are used in the order in which requests arrive, not by which
  // download asked.
  struct Reply {
    std::string body;
    int gate = -1;  // -1: sends at once
  };
  std::vector<Reply> replies;
  // Gate g opens once this is greater than g, so setting it to 1 opens gate 0.
  std::atomic<int> gates_open{0};
  // Once this is 1 the first download is known to be held at the server. Tests wait for that
  // before starting the second, which fixes who comes first.
  std::atomic<int> halves_sent{0};
  std::vector<std::string> order;  // guarded by mutex

  void SetUp() override {
    Download::SetUp();
    server.routes().Get("/same.exe", [this](const httplib::Request&, httplib::Response& res) {
      // The old value of the atomic counter numbers the requests from 0, so two requests at once
      // still get different replies.
      int n = requests++;
      note("began " + std::to_string(n));
      // at() throws when more requests arrive than there are replies, so an unexpected request
      // cannot be served as if it were planned.
      Reply reply = replies.at(static_cast<size_t>(n));
      res.set_content_provider(reply.body.size(), "application/octet-stream",
                               [this, reply, n](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Only the first call has offset 0. A gated reply sends half and
                                 // waits there; when the gate opens, the provider is called again
                                 // with the offset at the half and falls through to send the rest.
                                 // An ungated reply sends everything in the first call.
                                 if (offset == 0 && reply.gate >= 0) {
                                   sink.write(reply.body.data(), reply.body.size() / 2);
                                   ++halves_sent;
                                   return server.hold_until([&] { return gates_open > reply.gate; }, 60s);
                                 }
                                 sink.write(reply.body.data() + offset, reply.body.size() - offset);
                                 note("ended " + std::to_string(n));
                                 return true;
                               });
    });
    server.start();
  }

  void note(std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  }

  // Each slot is filled when its download returns, and is read only after that thread has been
  // joined.
  std::optional<Result<DownloadInstallerResult, std::string>> first, second;

  std::thread start(std::optional<Result<DownloadInstallerResult, std::string>>& into, const std::string& sha,
                    const std::string& id) {
    // `into` is held by reference and must outlive the thread, while the digest and name are
    // copied. The size is passed as 0, so only the digest checks the bytes.
    return std::thread([this, &into, sha, id] {
      into = download_installer(app, server.url("/same.exe"), sha, 0, "same.exe", id);
    });
  }

  // The file under the installer's name, or nothing.
  std::optional<std::string> installer() {
    if (!fs::exists(updates() / "same.exe")) return std::nullopt;
    return read_file(updates() / "same.exe");
  }
};

// The second asks while the first is under way and gets other bytes from
// the server: it waits for the first and takes what the first verified.
TEST_F(TwoDownloads, TheSecondOfOneNameWaitsAndTakesWhatTheFirstVerified) {
  const std::string good = body_of(200'000);
  std::string altered = good;
  // One flipped bit keeps the length but changes the digest, so the second download would fail if
  // it fetched these bytes itself.
  altered[123] ^= 1;
  replies = {{good, 0}, {altered}};
  auto one = start(first, sha256_of(good), "tab-1");
  ASSERT_TRUE(test::wait_for([&] { return halves_sent == 1; }, 30s));
  auto two = start(second, sha256_of(good), "tab-2");
  gates_open = 1;
  one.join();
  two.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(installer(), good);
  EXPECT_EQ((*first)->sha256, sha256_of(good));
  EXPECT_EQ((*second)->sha256, sha256_of(good));
  // The second made no request: after its wait it found the file under the final name with the
  // digest it wanted.
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"same.exe"}));
}

// Verified against different digests: the second starts only once the
// first has ended, so the first answer held for the file when it was given,
// and the name ends with the bytes of the answer given last.
TEST_F(TwoDownloads, OneAtATimeSoEachOkAnswerHeldForTheFileWhenGiven) {
  const std::string a = body_of(150'000);
  // One byte longer and with another digest, so the second cannot reuse the first's file and has
  // to download.
  const std::string b = a + "b";
  replies = {{a, 0}, {b}};
  auto one = start(first, sha256_of(a), "tab-1");
  ASSERT_TRUE(test::wait_for([&] { return halves_sent == 1; }, 30s));
  auto two = start(second, sha256_of(b), "tab-2");
  gates_open = 1;
  one.join();
  two.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ((*first)->sha256, sha256_of(a));
  EXPECT_EQ((*second)->sha256, sha256_of(b));
  EXPECT_EQ(installer(), b);
  {
    std::lock_guard lock(mutex);
    // "began 1" after "ended 0" shows that the second request was held back until the first reply
    // had been sent in full.
    EXPECT_EQ(order, (std::vector<std::string>{"began 0", "ended 0", "began 1", "ended 1"}));
  }
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"same.exe"}));
}

// Cancelling the first while the second waits: the second then downloads
// itself, and its altered bytes fail their check, so the name holds nothing.
TEST_F(TwoDownloads, ACancelledFirstLetsTheSecondRunAndAlteredBytesNeverTakeTheName) {
  const std::string good = body_of(200'000);
  std::string altered = good;
  altered[7] ^= 1;
  replies = {{good, 0}, {altered}};
  auto one = start(first, sha256_of(good), "tab-1");
  ASSERT_TRUE(test::wait_for([&] { return halves_sent == 1; }, 30s));
  auto two = start(second, sha256_of(good), "tab-2");
  // The gate is never opened here, so only the cancel can end the first download and let the
  // second go on.
  EXPECT_TRUE(cancel_installer_download(app, "tab-1"));
  one.join();
  two.join();
  EXPECT_EQ(show(*first), "err 下载已取消");
  // The second gets reply 1, the altered bytes, which shows it made its own request instead of
  // failing along with the first.
  EXPECT_EQ(show(*second), "err SHA-256 不匹配:期望 " + sha256_of(good) + ",实际 " + sha256_of(altered));
  EXPECT_EQ(installer(), std::nullopt);
  EXPECT_TRUE(files_in_updates().empty());
}

// Cancelling the waiting second leaves the first to finish.
TEST_F(TwoDownloads, CancellingTheWaitingSecondLeavesTheFirstWhole) {
  const std::string good = body_of(200'000);
  // A single reply is enough, since the cancelled second must never reach the server.
  replies = {{good, 0}};
  auto one = start(first, sha256_of(good), "tab-1");
  ASSERT_TRUE(test::wait_for([&] { return halves_sent == 1; }, 30s));
  auto two = start(second, sha256_of(good), "tab-2");
  // Whether it has begun to wait or not, the cancel reaches it.
  cancel_installer_download(app, "tab-2");
  // Joined before the gate opens, so its own cancel released it and not the end of the first.
  two.join();
  EXPECT_EQ(show(*second), "err 下载已取消");
  gates_open = 1;
  one.join();
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ(installer(), good);
  EXPECT_EQ(requests, 1);
}

// The limit is applied at three points: to the announced size before any request, to the reply's
// length at its head, and to the bytes as they arrive when no length is given.
TEST_F(Download, AnEndlessBodyStopsAtTheLimitAndLeavesNothing) {
  env->download_limit = 1 << 20;
  server.routes().Get("/endless.exe", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string part(64 << 10, 'e');
      return sink.write(part.data(), part.size());  // false once the client has gone
    });
  });
  // One byte over the limit of 1,048,576, while the exact body just below has that many bytes and
  // must pass.
  serve("/huge.exe", std::string((1 << 20) + 1, 'h'));
  const std::string exact(1 << 20, 'x');
  serve("/exact.exe", exact);
  server.start();
  const std::string over = "err 安装包超过 1048576 字节的上限,下载已停止";
  // A chunked reply gives no length, so only counting the received bytes can stop it.
  EXPECT_EQ(show(download_installer(app, server.url("/endless.exe"), "", 0, "kw.exe")), over);
  EXPECT_TRUE(files_in_updates().empty());
  // A length past the limit is refused at the head, before any byte is written.
  EXPECT_EQ(show(download_installer(app, server.url("/huge.exe"), sha256_of("x"), 0, "kw.exe")), over);
  EXPECT_TRUE(files_in_updates().empty());
  // An announced size past the limit asks for nothing.
  int before = requests;
  // This message differs from the other because the size came from the caller. The unchanged
  // request count shows the server was never asked.
  EXPECT_EQ(show(download_installer(app, server.url("/huge.exe"), "", (1 << 20) + 1, "kw.exe")),
            "err 安装包大小 1048577 超过 1048576 字节的上限,不会下载");
  EXPECT_EQ(requests, before);
  EXPECT_TRUE(files_in_updates().empty());
  // Up to the limit is a download like any other.
  auto got = download_installer(app, server.url("/exact.exe"), sha256_of(exact), 0, "kw.exe");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"kw.exe"}));
}

// What the start-up upkeep removes: only a download's temporary file, by
// its exact name, when it is a plain file that no running download holds.
TEST_F(Download, TheStartUpUpkeepRemovesOnlyAbandonedDownloadTemporaries) {
  remove_leftover_downloads(app);
  EXPECT_FALSE(fs::exists(updates()));  // it makes no folder

  // The names in `kept` include near misses of this one: upper case, one digit short, a suffix
  // added, and the leading dot missing.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  write_file(updates() / (".kw-download.." + uuid), "left by a killed download");
  write_file(updates() / ".kw-download..1b4e28ba-2fa1-11d2-883f-0016d3cca427", "another");
  write_file(updates() / ".kw-download..7c9e6679-7425-40de-944b-e07fc1f90ae7", "held by a running download");
  write_file(root.path() / "outside", "not in updates");
  const std::vector<std::string> kept = {
      ".kw-download..0F8FAD5B-D9CB-469F-A165-70867728950E",  // not as the program writes it
      ".kw-download..0f8fad5b-d9cb-469f-a165-70867728950",
      ".kw-download..0f8fad5b-d9cb-469f-a165-70867728950e.exe",
      ".kw-download..not-a-uuid",
      "kw-download..0f8fad5b-d9cb-469f-a165-70867728950e",
      "kw.exe",
      "kw.exe.tmp",
  };
  for (const auto& name : kept) write_file(updates() / name, name);
  // A folder and a link get names of the exact form, so only their file type can spare them.
  fs::create_directories(updates() / ".kw-download..a8098c1a-f86e-11da-bd1a-00112444be1e");
  fs::create_symlink(root.path() / "outside", updates() / ".kw-download..6fa459ea-ee8a-3ca4-894e-db77e160355e");
  // flock locks belong to the open file and not to the process, so the clean-up meets this lock
  // just as if another program held it. `held` stays open to the end of the test, which keeps the
  // lock in place.
  UniqueFd held(::open((updates() / ".kw-download..7c9e6679-7425-40de-944b-e07fc1f90ae7").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  remove_leftover_downloads(app);
  std::vector<std::string> expected = kept;
  // Besides the near misses, the link, the locked file and the folder stay. Only the two unlocked
  // plain files are gone.
  expected.push_back(".kw-download..6fa459ea-ee8a-3ca4-894e-db77e160355e");
  expected.push_back(".kw-download..7c9e6679-7425-40de-944b-e07fc1f90ae7");
  expected.push_back(".kw-download..a8098c1a-f86e-11da-bd1a-00112444be1e");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in_updates(), expected);
  // The link was not followed to its target.
  EXPECT_EQ(read_file(root.path() / "outside"), "not in updates");
}

// A download's own temporary file is private and locked while it runs, so
// the upkeep of a copy of the program started meanwhile passes it over.
TEST_F(Download, ARunningDownloadsTemporaryIsPrivateAndSurvivesAnotherStart) {
  serve_stalling("/stalls.exe");
  server.start();
  std::optional<Result<DownloadInstallerResult, std::string>> got;
  std::thread download([&] { got = download_installer(app, server.url("/stalls.exe"), "", 0, "kw.exe", "one"); });
  ASSERT_TRUE(test::wait_for([&] { return only_a_temporary_file(); }, 10s));
  fs::path temp = updates() / files_in_updates()[0];
  // Exactly read and write for the owner, with no bits for group, others or special modes.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Called in this process, it still finds the file locked, since it has to open the file anew and
  // the lock belongs to the download's own open file.
  remove_leftover_downloads(app);
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(cancel_installer_download(app, "one"));
  download.join();
  EXPECT_EQ(show(*got), "err 下载已取消");
  EXPECT_TRUE(files_in_updates().empty());
}

TEST_F(Download, AStatusOutside2xxSendsNoEventAndMakesNoFile) {
  server.routes().Get("/missing.exe", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  server.start();
  std::string url = server.url("/missing.exe");
  // The status is checked before the body is used: the text "gone" appears nowhere, and the error
  // quotes the status and the address instead.
  EXPECT_EQ(show(download_installer(app, url, "", 0, "kw.exe")), "err 下载 HTTP 404 Not Found: " + url);
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(files_in_updates().empty());
}

TEST_F(Download, BrokenTransfersRemoveTheTemporaryFile) {
  // Short enough to pass quickly in the test, and far below the server's holds of 60 s and 10 s.
  env->download_stall_timeout = 400ms;
  server.routes().Get("/closes.exe", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      std::string part(100'000, 'x');
      sink.write(part.data(), part.size());
      return false;  // the connection is dropped mid-body
    });
  });
  serve_stalling("/stalls.exe");
  server.routes().Get("/silent.exe", [this](const httplib::Request&, httplib::Response& res) {
    server.hold(10s);
    res.set_content("late", "application/octet-stream");
  });
  server.start();
  struct Row {
    std::string path;
    std::string expected_prefix;
  };
  // The prefix tells how far the transfer got. The first two paths fail while the body is read,
  // after the head has come. "/silent.exe" sends no head in time and so counts as a failed
  // request, although the same timeout ends it.
  for (const auto& row : std::vector<Row>{
           {"/closes.exe", "流式读取失败: "},
           {"/stalls.exe", "流式读取失败: no data received for 400 milliseconds"},
           {"/silent.exe", "请求失败: no data received for 400 milliseconds"},
       }) {
    auto started_at = std::chrono::steady_clock::now();
    auto got = download_installer(app, server.url(row.path), "", 0, "kw.exe");
    ASSERT_FALSE(got) << row.path;
    EXPECT_TRUE(got.error().starts_with(row.expected_prefix)) << row.path << ": " << got.error();
    // Under both server holds, so the client gave up by itself and did not wait for the server to
    // end the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s) << row.path;
    EXPECT_TRUE(files_in_updates().empty()) << row.path;
  }
}

TEST_F(Download, LocalFileFailuresAreNamed) {
  std::string body = "installer";
  serve("/kw.exe", body);
  server.start();

  // Makes "taken.exe" a folder with something in it, which a file cannot be renamed over. The
  // download itself succeeds and only the last step fails, after which the temporary file must
  // still be removed.
  write_file(updates() / "taken.exe" / "inner", "x");
  auto renamed = download_installer(app, server.url("/kw.exe"), "", 0, "taken.exe");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("rename 失败: ")) << renamed.error();
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"taken.exe"}));

  std::error_code ec;
  // With a plain file in place of the data folder, the updates folder below it cannot be created.
  fs::remove_all(root.path() / "data", ec);
  write_file(root.path() / "data", "a file where the data folder should be");
  auto no_dir = download_installer(app, server.url("/kw.exe"), "", 0, "kw.exe");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("创建 updates 目录失败: ")) << no_dir.error();
}

TEST_F(Download, NoServerIsARequestFailure) {
  // Starting and then stopping the server gives an address with a port on which it no longer
  // listens. The address is taken while it runs.
  server.start();
  std::string url = server.url("/kw.exe");
  server.stop();
  auto got = download_installer(app, url, "", 0, "kw.exe");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("请求失败: Couldn't connect to server")) << got.error();
  EXPECT_TRUE(progress().empty());
}

TEST_F(Download, OpenUpdatesDirMakesAndOpensTheFolder) {
  // The folder does not exist beforehand, so opening it has to create it first.
  auto got = open_updates_dir(app);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, updates().string());
  EXPECT_TRUE(fs::is_directory(updates()));
  EXPECT_EQ(opened, (std::vector<fs::path>{updates()}));

  // Only the opener fails here. Its message is kept behind the command's own prefix.
  env->open_with_default = [](const fs::path&) -> Result<void, std::string> { return err("no file manager"); };
  auto failed = open_updates_dir(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "打开目录失败: no file manager");
}

}  // namespace
}  // namespace kw::commands
