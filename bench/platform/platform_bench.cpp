// Sign-in throughput of the local platform server: one account, 1,000
// sign-ins (login + me) over 20 keep-alive connections, printed beside the
// cost of one password hash, which bounds the rate.
//
//   build/bin/platform_bench [sign-ins] [connections]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "crypto.h"
#include "platform/platform_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kw::test::object;
using kw::test::outbox_value;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 1000;
  int connections = argc > 2 ? std::atoi(argv[2]) : 20;
  kw::testing::TempDir dir;
  kw::test::PlatformProcess server(dir / "data");
  // Port 0 means the server never came up. The comma expression prints the message and then yields
  // 1 as the exit code.
  if (server.port() == 0) return std::fprintf(stderr, "server did not start\n"), 1;
  kw::test::PlatformClient client(server.port());

  // The order is fixed: the captcha id finds its code in the captcha outbox, that code goes with
  // the SMS request, and the SMS code, looked up by phone number, goes into the registration.
  std::string captcha_id = client.get("/api/v1/auth/captcha", "", kw::test::from_window_page()).text_at("captchaId");
  client.post("/api/v1/auth/sms/send",
              object({{"phone", "13700000000"}, {"captchaId", captcha_id},
                      {"captchaCode", outbox_value(dir / "data" / "captcha-outbox.txt", captcha_id)}}));
  auto reg = client.post("/api/v1/auth/register",
                         object({{"loginName", "bench"}, {"password", "bench-password"}, {"phonenumber", "13700000000"},
                                 {"smsCode", outbox_value(dir / "data" / "sms-outbox.txt", "13700000000")}}));
  if (reg.code() != 0) return std::fprintf(stderr, "register failed: %s\n", reg.text.c_str()), 1;

  constexpr int kHashSamples = 10;
  // Hashed once, outside the timing. The ten verifications run one after another before any worker
  // exists, so their mean is the cost without competing sign-ins.
  std::string stored = kw::platform_server::hash_password("bench-password");
  auto hash_start = Clock::now();
  for (int i = 0; i < kHashSamples; ++i) (void)kw::platform_server::verify_password("bench-password", stored);
  double hash_ms = seconds_since(hash_start) * 1000 / kHashSamples;

  // Workers draw tickets from next. fetch_add returns the old value, so 1,000 sign-ins use tickets
  // 0 to 999, and each worker stops at its first ticket beyond them.
  std::atomic<int> next{0}, failures{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&] {
      // One client per thread, reused for all its sign-ins.
      kw::test::PlatformClient mine(server.port());
      while (next.fetch_add(1) < total) {
        auto login = mine.post("/api/v1/auth/login", object({{"loginName", "bench"}, {"password", "bench-password"}}));
        auto me = mine.get("/api/v1/auth/me", login.text_at("accessToken"));
        if (login.code() != 0 || me.code() != 0) {
          // The old value of failures is 0 for one thread only, so a broken run prints a single
          // message while the rest are just counted.
          if (failures++ == 0) std::fprintf(stderr, "first failure: %d %s | %d %s\n", login.status, login.text.c_str(),
                                            me.status, me.text.c_str());
        }
      }
    });
  }
  // The workers hold references to locals of main, so they must all end before the results are
  // read.
  for (auto& w : workers) w.join();
  double elapsed = seconds_since(start);
  std::printf("sign-ins (login + me): %d over %d connections in %.2f s = %.1f per second, %d failed\n", total,
              connections, elapsed, total / elapsed, failures.load());
  std::printf("password hash: PBKDF2-SHA256, %d rounds, %.1f ms per verification on one core; %u cores\n",
              kw::platform_server::kPasswordRounds, hash_ms, std::thread::hardware_concurrency());
  return failures.load() == 0 ? 0 : 1;
}
