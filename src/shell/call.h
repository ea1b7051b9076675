// One command call as a host delivers it: the name, the payload and a
// one-shot answer.
//
// Invariant: every Call is answered exactly once. A Responder dropped
// without an answer answers with an error itself, so no caller waits forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"

namespace kw::shell {

struct RawBytes {
  std::vector<uint8_t> data;
};

using Payload = std::variant<json::Value, RawBytes>;

struct Answer {
  bool ok = false;
  // Success: the result's JSON text. Failure: the error text (sent as a JSON string).
  std::string body;
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok_json(std::string json_text) { send(Answer{true, std::move(json_text)}); }
  void fail(std::string text) { send(Answer{false, std::move(text)}); }
  bool answered() const { return !sink_; }

 private:
  void send(Answer a);
  Sink sink_;
};

struct Call {
  std::string name;
  Payload payload;
  Responder responder;
};

// The answer of one call its caller waits for. A command that answers on
// the calling thread (most do) hands it over without a wake-up or a system
// call; one answered on another thread wakes the waiter.
class AwaitedAnswer {
 public:
  AwaitedAnswer() = default;
  AwaitedAnswer(const AwaitedAnswer&) = delete;
  AwaitedAnswer& operator=(const AwaitedAnswer&) = delete;

  // The responder to give the call; it must not outlive this object, which
  // `get` guarantees by waiting for its answer.
  Responder responder();
  Answer get();

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Answer> answer_;  // guarded by mutex_
};

}  // namespace kw::shell
