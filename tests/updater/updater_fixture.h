// The updater's test fixture: an application handle with a data root in a
// temporary folder, its events and exit requests collected, and an
// UpdaterEnvironment that records what the updater hands to the desktop.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/updater/updater.h"
#include "common/sha256.h"
#include "support/temp_dir.h"
#include "updater/updater_server.h"

namespace kw::commands {

namespace fs = std::filesystem;

// Gives updater tests an application whose outside effects land in memory or under a temporary
// folder. SetUp starts from the machine's environment, replaces five of its hooks, then hands it
// to the app, after which a test can still adjust it through env. Progress events reach the emit
// hook as JSON, are parsed back and stored under the mutex. The free helpers give digests,
// repeatable bodies and printable comparisons for assertions.
struct Started {
  fs::path program;
  std::vector<std::string> args;
};

class UpdaterTest : public ::testing::Test {
 protected:
  kw::testing::TempDir root;
  std::mutex mutex;
  std::vector<DownloadProgress> events;  // guarded by mutex
  // Stays -1 until the exit hook runs.
  std::atomic<int> exit_code{-1};
  std::vector<fs::path> opened;
  std::vector<Started> started;
  // Declared after the members its hooks capture, so it is destroyed before them.
  shell::AppHandle app{shell::HostHooks{
      .emit =
          [this](std::string_view name, std::string payload) {
            EXPECT_EQ(name, "kw-update-download-progress");
            auto p = records::from_json_text<DownloadProgress>(payload);
            EXPECT_TRUE(p.ok()) << payload;
            std::lock_guard lock(mutex);
            if (p) events.push_back(*p);
          },
      .exit = [this](int code) { exit_code = code; },
      .data_root = [this]() -> Result<fs::path, std::string> { return root.path() / "data"; }}};
  // Borrowed: SetUp passes ownership to app.
  UpdaterEnvironment* env = nullptr;
  test::LoopbackServer server;

  void SetUp() override {
    auto e = std::make_unique<UpdaterEnvironment>(machine_updater_environment());
    e->temp_dir = [this]() -> Result<fs::path, std::string> { return root.path() / "tmp"; };
    e->open_with_default = [this](const fs::path& p) -> Result<void, std::string> {
      opened.push_back(p);
      return {};
    };
    e->start_hidden = [this](const fs::path& program, const std::vector<std::string>& args) -> Result<void, std::string> {
      started.push_back({program, args});
      return {};
    };
    e->can_start_hidden = [](const fs::path&) -> Result<void, std::string> { return {}; };
    e->installer_types = [] { return std::vector<std::string>{"msi", "exe"}; };
    // Taken before the move below, which leaves e empty.
    env = e.get();
    app.manage(std::move(e));
  }

  fs::path updates() const { return root.path() / "data" / "updates"; }

  // Returns a copy made under the lock, so a test can inspect it while further events arrive.
  std::vector<DownloadProgress> progress() {
    std::lock_guard lock(mutex);
    return events;
  }
};

inline std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return hex_lower(h.finish());
}

inline std::string upper(std::string s) {
  // toupper is undefined for negative char values, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bytes that are not all alike, so a misplaced piece changes the digest.
inline std::string body_of(size_t size) {
  std::string s(size, '\0');
  // A zero state would stay zero through the shifts and xors, so the seed must not be zero. Being
  // fixed, it gives equal bytes for equal sizes.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline bool operator==(const DownloadProgress& a, const DownloadProgress& b) {
  return a.bytes == b.bytes && a.total == b.total && a.percent == b.percent;
}

inline std::ostream& operator<<(std::ostream& os, const DownloadProgress& p) {
  return os << "{" << p.bytes << "," << p.total << "," << int(p.percent) << "}";
}

}  // namespace kw::commands
