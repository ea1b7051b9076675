// One command call as a host delivers it: the name, the payload and a
// one-shot answer.
//
// Invariant: every Call is answered exactly once. A Responder dropped
// without an answer answers with an error itself, so no caller waits forever.
#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace kw::shell
