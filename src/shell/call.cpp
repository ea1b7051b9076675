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

}  // namespace kw::shell
