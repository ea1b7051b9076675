/*
 * Computes SHA-256 through OpenSSL's EVP interface, either on the caller's thread or on a worker
 * fed through a bounded queue, and writes digests as hex. In the background form the caller fills
 * a buffer and queues it under a mutex; the worker hashes the buffers in queue order, and one
 * condition variable carries the wake-ups both ways. The digest belongs to the worker until it is
 * joined, so finishing closes the queue first and reads the result afterwards. Hashing a file uses
 * the plain form in a read loop.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace kw {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Only a failed allocation makes these fail.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

// Buffers travel from the caller to the worker in `waiting` and come back
// through `spare` for reuse, so a long stream allocates at most kBuffers + 1.
struct BackgroundSha256::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;  // guarded by mutex
  std::vector<std::string> spare;   // guarded by mutex
  size_t in_flight = 0;             // buffers handed over and not yet hashed; guarded by mutex
  bool closing = false;             // guarded by mutex
  std::string filling;              // only the caller touches it
  Sha256 digest;                    // only the worker touches it until it has ended
  std::thread worker;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return closing || !waiting.empty(); });
      // An empty queue here means closing, so the worker ends only once everything queued has been
      // hashed.
      if (waiting.empty()) return;
      std::string buffer = std::move(waiting.front());
      waiting.pop_front();
      // Hashing runs without the lock, so the caller can queue the next buffer meanwhile.
      lock.unlock();
      digest.update(buffer);
      buffer.clear();
      lock.lock();
      spare.push_back(std::move(buffer));
      // Lowered only after hashing, so the count covers the buffer being hashed as well as those
      // in `waiting`.
      --in_flight;
      changed.notify_all();
    }
  }

  // Hands the filled buffer over and takes an empty one.
  void hand_over() {
    std::unique_lock lock(mutex);
    // With kBuffers at 4, one buffer being hashed and three waiting make the caller block here
    // until the worker finishes one.
    changed.wait(lock, [&] { return in_flight < kBuffers; });
    ++in_flight;
    waiting.push_back(std::move(filling));
    // A moved-from string has unspecified content, so it is emptied explicitly before reuse.
    filling.clear();
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    }
    changed.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      // The destructor calls this again after finish(); returning here keeps the worker from being
      // joined twice.
      if (closing) return;
    }
    // The partly filled last buffer must be queued before `closing` is set, or the worker could
    // end without hashing it.
    if (!filling.empty()) hand_over();
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    worker.join();
  }
};

BackgroundSha256::BackgroundSha256() : impl_(std::make_unique<Impl>()) {
  impl_->filling.reserve(kBufferBytes);
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

BackgroundSha256::~BackgroundSha256() { impl_->close(); }

void BackgroundSha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string& filling = impl_->filling;
    if (filling.capacity() < kBufferBytes) filling.reserve(kBufferBytes);
    // A piece of 1.5 MiB arriving at an empty buffer fills and hands over 1 MiB, then leaves 0.5
    // MiB in the next one.
    size_t n = std::min(bytes.size(), kBufferBytes - filling.size());
    filling.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling.size() == kBufferBytes) impl_->hand_over();
  }
}

std::array<uint8_t, 32> BackgroundSha256::finish() {
  impl_->close();
  return impl_->digest.finish();
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The byte 0xAF gives 'a' from its high nibble, then 'f'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string, std::error_code> file_sha256(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(std::error_code(errno, std::generic_category()));
  std::vector<char> buffer(1 << 20);
  Sha256 digest;
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hex_lower(digest.finish());
}

}  // namespace kw
