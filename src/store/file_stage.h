// Stored files written on background threads while the caller works on the
// index: the write-first half of "files first, rows after".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "store/mutation_error.h"

namespace kw::store {

// Files written on background threads while the caller goes on with the
// index. Until `keep()`, whatever was written is removed again when the
// stage ends, so a mutation that fails leaves no stored file without a row.
class FileStage {
 public:
  using Write = std::function<std::error_code(size_t)>;
  using Undo = std::function<std::filesystem::path(size_t)>;

  FileStage(size_t count, Write write, Undo undo)
      : write_(std::move(write)), undo_(std::move(undo)), started_(count) {
    auto run = [this, count] {
      failure_ = for_each_index<std::error_code>(count, [this](size_t i) -> std::optional<std::error_code> {
        if (cancelled_.load(std::memory_order_relaxed)) return std::nullopt;
        started_[i] = 1;
        if (auto ec = write_(i)) return ec;
        return std::nullopt;
      });
    };
    // Without a thread to spare the files are written here, before the caller goes on.
    try {
      worker_ = std::jthread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  FileStage(const FileStage&) = delete;
  FileStage& operator=(const FileStage&) = delete;

  ~FileStage() {
    cancelled_ = true;
    finish();
    if (kept_) return;
    for (size_t i = 0; i < started_.size(); ++i) {
      std::error_code ignored;
      if (started_[i]) std::filesystem::remove_all(undo_(i), ignored);
    }
  }

  // Waits for every write; answers the first failure.
  MutResult<void> wait() {
    finish();
    if (failure_) return err(MutationError::io(*failure_));
    return {};
  }

  void keep() { kept_ = true; }

 private:
  void finish() {
    if (worker_.joinable()) worker_.join();
  }

  Write write_;
  Undo undo_;
  std::vector<char> started_;
  std::atomic<bool> cancelled_{false};
  std::optional<std::error_code> failure_;
  bool kept_ = false;
  std::jthread worker_;
};

}  // namespace kw::store
