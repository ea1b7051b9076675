// Reading a vendor's server-sent event stream and writing the page's.
//
// The vendor's bytes arrive in pieces cut anywhere: inside a line, inside a
// UTF-8 character, between "\r" and "\n". Only complete lines are looked
// at, and a line is only split at ASCII bytes, so a character cut in two is
// whole again before anyone reads it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/redact.h"
#include "json/value.h"

namespace kw::backend {

// Collects the data lines of each event and hands over the joined payload
// when the blank line that ends the event arrives.
class SseReader {
 public:
  using Sink = std::function<void(std::string_view payload)>;

  explicit SseReader(Sink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // The end of the body: a last event without its blank line still counts.
  void finish();

 private:
  void line(std::string_view l);
  void dispatch();

  Sink sink_;
  std::string pending_;  // bytes after the last line feed
  std::string data_;
  bool has_data_ = false;
};

// One event of the page's stream: {"type": ..., "data": ...}.
std::string page_event(std::string_view type, const json::Value& data);

// Turns the vendor's chat-completion chunks into the page's events:
// content and reasoning pieces as they come, the tool calls assembled from
// their deltas once the reply is complete, then done; a vendor error as
// error; a stream that stops before the reply is complete as terminated.
// The vendor's key is blotted out of every text it passes on: of the answer
// and its reasoning as the texts they join into, so that a key split over
// two pieces is found too (a tail that may begin a key waits for the next
// piece, and goes out before whatever ends the stream).
class ChatStreamTranslator {
 public:
  using Emit = std::function<void(std::string event)>;

  explicit ChatStreamTranslator(Emit emit, std::string api_key = {})
      : emit_(std::move(emit)), api_key_(std::move(api_key)), content_(api_key_), reasoning_(api_key_) {}

  // One data payload of the vendor's stream.
  void payload(std::string_view data);
  // A vendor that answered the stream request with one whole chat reply
  // (JSON) instead of a stream: its message as the events of a stream.
  void whole_reply(std::string_view body);
  // The vendor's body has ended: `transport_error` is set when the
  // connection failed rather than ended.
  void end(const std::optional<std::string>& transport_error);
  // The vendor's stream has failed in a way that is no reply at all.
  void fail(std::string message);

  bool finished() const { return finished_; }

 private:
  struct ToolSlot {
    std::string id;
    std::string type = "function";
    std::string name;
    std::string arguments;
    bool made = false;
  };

  void delta(const json::Value& d);
  void pass_on(std::string_view type, std::string text);
  // What the redactors still hold, before the stream's last event.
  void flush();
  void complete();

  Emit emit_;
  std::string api_key_;
  StreamRedactor content_;
  StreamRedactor reasoning_;
  std::vector<ToolSlot> tools_;
  bool saw_finish_ = false;
  bool finished_ = false;
};

// The message of a vendor's error object or text: error.message, message,
// error (text), else the text itself.
std::string vendor_error_message(std::string_view body);

}  // namespace kw::backend
