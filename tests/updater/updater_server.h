// Loopback HTTP(S) servers for the updater's tests, on a free port of
// 127.0.0.1, and a throwaway certificate authority made with openssl in a
// temporary folder.
//
// Handlers that hold a reply sleep in short steps and give up once the
// server is stopping, so a test never waits for a sleeping handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kw::test {

class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  LoopbackServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  httplib::Server& routes() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  // Sleeps up to `d`; false when the server began stopping first.
  bool hold(std::chrono::milliseconds d) const {
    return hold_until([] { return false; }, d) || !stopping_;
  }

  // Sleeps until `ready` holds (true), `limit` passes or the server begins
  // stopping (false).
  bool hold_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
  kw::testing::TempDir dir;
  std::filesystem::path ca_cert = dir / "ca.crt";
  std::filesystem::path server_cert = dir / "server.crt";
  std::filesystem::path server_key = dir / "server.key";

  TestCa() {
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::string d = dir.path().string();
    std::string script =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj /CN=kw-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext";
    std::string quiet = "(" + script + ") >/dev/null 2>&1";
    EXPECT_EQ(std::system(quiet.c_str()), 0) << "openssl could not make the test CA";
  }
};

}  // namespace kw::test
