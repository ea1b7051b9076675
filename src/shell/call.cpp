#include "shell/call.h"

namespace kw::shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) send(Answer{false, "call dropped without an answer"});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) send(Answer{false, "call dropped without an answer"});
}

void Responder::send(Answer a) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(a));
}

Responder AwaitedAnswer::responder() {
  return Responder([this](Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
    // Under the lock: the waiter may end this object as soon as it sees the answer.
    answered_.notify_one();
  });
}

Answer AwaitedAnswer::get() {
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [this] { return answer_.has_value(); });
  return std::move(*answer_);
}

}  // namespace kw::shell
