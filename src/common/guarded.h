// A value behind a mutex that remembers a failure while it was held.
//
// If a holder's scope is left by an exception, the lock is marked poisoned
// and every later lock() answers the poison text, so callers can report
// "db lock poisoned: ..." instead of working on half-changed data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace kw {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Result<Lock, std::string> lock() {
    Lock l(this);
    if (poisoned_) return err(std::string(kPoisonedLockText));
    return Result<Lock, std::string>(std::move(l));
  }

  // The text lock() would answer, without waiting for the holder: for
  // readers that do not take the lock.
  std::optional<std::string> poison() const {
    if (poisoned_) return std::string(kPoisonedLockText);
    return std::nullopt;
  }

  // For tests of the poisoned paths.
  void poison_for_test() {
    std::lock_guard g(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  // Set under mutex_, read without it by poison().
  std::atomic<bool> poisoned_{false};
};

}  // namespace kw
