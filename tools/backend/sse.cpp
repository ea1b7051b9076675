/*
 * Turns a vendor's raw bytes into events for the page in two independent stages. SseReader cuts
 * bytes into lines and joins data lines into payloads for its sink; ChatStreamTranslator reads
 * such payloads as chat chunks and emits page events. Its finished_ flag is a latch: after done,
 * error or terminated, nothing more goes out. Code that joins the two must call the reader's
 * finish() before the translator's end(), or a last payload without its blank line comes too late
 * and is dropped.
 */
#include "sse.h"

#include "json/reader.h"
#include "json/writer.h"

namespace kw::backend {

// Fed "data: a\nda" and then "ta: b\n", the first call handles "data: a" and keeps "da"; the
// second completes it to "data: b". With nothing pending, a line is read straight from the
// caller's bytes without a copy.
void SseReader::feed(std::string_view bytes) {
  size_t start = 0;
  while (true) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (pending_.empty()) {
      line(bytes.substr(start, nl - start));
    } else {
      pending_.append(bytes.substr(start, nl - start));
      std::string whole = std::move(pending_);
      // A moved-from string has no promised content, so it is cleared explicitly before the next
      // piece is added.
      pending_.clear();
      line(whole);
    }
    start = nl + 1;
  }
  pending_.append(bytes.substr(start));
}

// The leftover bytes count as a full line, then the open event is sent. A second call finds both
// buffers empty and does nothing.
void SseReader::finish() {
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    line(rest);
  }
  dispatch();
}

void SseReader::line(std::string_view l) {
  // A line ending in "\r\n" still has its "\r" here; unless it is removed, a blank line would not
  // look empty and no event would end.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return dispatch();
  if (l.front() == ':') return;  // a comment (keep-alive)
  // A line without a colon is a field name with an empty value, so "data" alone adds an empty line
  // to the payload.
  std::string_view field = l, value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // One space at most belongs to the syntax: "data:  x" yields " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  // The flag, not data_.empty(), decides on the separator: "data:" followed by "data: x" must give
  // "\nx", and an event with only an empty data line must still be sent.
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
}

void SseReader::dispatch() {
  if (!has_data_) return;
  // The state is reset before the sink runs, so the next event starts clean even if the sink
  // throws.
  std::string payload = std::move(data_);
  data_.clear();
  has_data_ = false;
  sink_(payload);
}

// Type "content" with the text Hi gives data: {"type":"content","data":"Hi"} and a blank line.
// JSON writes a line feed inside a string as an escape, so text of several lines does not split
// the event.
std::string page_event(std::string_view type, const json::Value& data) {
  std::string out = "data: {\"type\":";
  json::Writer w(out);
  w.string(type);
  out += ",\"data\":";
  w.value(data);
  out += "}\n\n";
  return out;
}

namespace {

// The pointer leads into v and is good only as long as v is. A field that is absent or not a
// string gives null.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  return f && f->is_string() ? &f->as_string() : nullptr;
}

}  // namespace

// An error object without a text message does not end the search: {"error":{"code":5},"msg":"bad"}
// gives "bad". A body that is not JSON, or has none of these fields, comes back whole.
std::string vendor_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed) {
    const json::Value& v = *parsed;
    if (const json::Value* e = v.get("error")) {
      if (e->is_string()) return e->as_string();
      if (const std::string* m = text_at(*e, "message")) return *m;
    }
    if (const std::string* m = text_at(v, "message")) return *m;
    if (const std::string* m = text_at(v, "msg")) return *m;
  }
  return std::string(body);
}

void ChatStreamTranslator::payload(std::string_view data) {
  if (finished_) return;
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
  if (trimmed == "[DONE]") return complete();
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return;  // not a chunk: skipped as the page skips it
  const json::Value& chunk = *parsed;
  // An error field that is null counts as no error. For an error that is not text the whole chunk
  // is searched, so a message beside it can serve too.
  if (const json::Value* e = chunk.get("error"); e && !e->is_null()) {
    std::string message = e->is_string() ? e->as_string() : vendor_error_message(json::to_text(chunk));
    return fail(message);
  }
  const json::Value* choices = chunk.get("choices");
  // A chunk with an empty choices list carries no text and is passed over; of several choices only
  // the first is read.
  if (!choices || !choices->is_array() || choices->as_array().empty()) return;
  const json::Value& choice = choices->as_array().front();
  if (const json::Value* d = choice.get("delta"); d && d->is_object()) delta(*d);
  // Only noted, not acted on: completion waits for "[DONE]" or the end of the body, so later
  // chunks are still read.
  if (const json::Value* f = choice.get("finish_reason"); f && f->is_string()) saw_finish_ = true;
}

// A redactor may hold back the whole piece, and then no event is sent.
void ChatStreamTranslator::pass_on(std::string_view type, std::string text) {
  if (!text.empty()) emit_(page_event(type, text));
}

void ChatStreamTranslator::flush() {
  pass_on("reasoning", reasoning_.finish());
  pass_on("content", content_.finish());
}

void ChatStreamTranslator::delta(const json::Value& d) {
  // The first name with text wins, so a vendor that sends the same reasoning under both names is
  // not shown twice.
  for (std::string_view key : {"reasoning_content", "reasoning"}) {
    if (const std::string* r = text_at(d, key); r && !r->empty()) {
      pass_on("reasoning", reasoning_.push(*r));
      break;
    }
  }
  if (const std::string* c = text_at(d, "content"); c && !c->empty()) pass_on("content", content_.push(*c));
  const json::Value* calls = d.get("tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const json::Value& piece : calls->as_array()) {
    size_t index = 0;
    if (const json::Value* i = piece.get("index"); i && i->is_integer()) {
      // An unsigned value too large for int64_t turns negative in the cast and is skipped by the
      // next test.
      int64_t n = i->type() == json::Type::Int ? i->as_int() : static_cast<int64_t>(i->as_uint());
      // The index comes from the vendor and sets the size of the table, so it is held to 0 through
      // 1024.
      if (n < 0 || n > 1024) continue;
      index = static_cast<size_t>(n);
    }
    // If index 2 comes first, slots 0 and 1 are created too, with made still false, and complete()
    // leaves them out.
    if (tools_.size() <= index) tools_.resize(index + 1);
    ToolSlot& slot = tools_[index];
    slot.made = true;
    if (const std::string* id = text_at(piece, "id"); id && !id->empty()) slot.id = *id;
    if (const std::string* type = text_at(piece, "type"); type && !type->empty()) slot.type = *type;
    if (const json::Value* fn = piece.get("function"); fn && fn->is_object()) {
      if (const std::string* name = text_at(*fn, "name"); name && !name->empty()) slot.name = *name;
      // Arguments arrive in fragments and are joined: {"a" and then :1} become {"a":1}. The id,
      // type and name are replaced instead of joined.
      if (const std::string* args = text_at(*fn, "arguments")) slot.arguments += *args;
    }
  }
}

// The message is recast as one delta, so redaction and tool calls take the same path as in a
// stream.
void ChatStreamTranslator::whole_reply(std::string_view body) {
  auto parsed = json::parse(body);
  const json::Value* choices = parsed ? parsed->get("choices") : nullptr;
  if (!choices || !choices->is_array() || choices->as_array().empty()) {
    return fail("vendor answered the stream request with a reply that is neither a stream nor a chat reply");
  }
  const json::Value* message = choices->as_array().front().get("message");
  if (!message || !message->is_object()) return fail("vendor reply has no message");
  // The message has the same fields as a delta; tool calls are whole, each
  // at its own position.
  json::Object as_delta;
  for (std::string_view key : {"content", "reasoning_content", "reasoning"}) {
    if (const json::Value* v = message->get(key)) as_delta.set(std::string(key), *v);
  }
  if (const json::Value* calls = message->get("tool_calls"); calls && calls->is_array()) {
    json::Array indexed;
    int64_t i = 0;
    for (const json::Value& call : calls->as_array()) {
      json::Value c = call;
      // Without an index every call would fall into slot 0 and merge; two calls get 0 and 1.
      if (c.is_object()) c.as_object().set("index", i++);
      indexed.push_back(std::move(c));
    }
    as_delta.set("tool_calls", std::move(indexed));
  }
  delta(json::Value(std::move(as_delta)));
  complete();
}

void ChatStreamTranslator::complete() {
  if (finished_) return;
  flush();
  json::Array calls;
  for (size_t i = 0; i < tools_.size(); ++i) {
    const ToolSlot& s = tools_[i];
    if (!s.made || s.name.empty()) continue;
    json::Object fn;
    fn.set("name", s.name);
    // Redacted as joined text, so a key split over fragments is found as well. A call without
    // arguments gets "{}", which the page can parse.
    fn.set("arguments", s.arguments.empty() ? std::string("{}") : redact_secrets(s.arguments, api_key_));
    json::Object call;
    // Some vendors leave the id out; the page pairs tool results by it.
    call.set("id", s.id.empty() ? "call_" + std::to_string(i) : s.id);
    call.set("type", s.type);
    call.set("function", std::move(fn));
    calls.emplace_back(std::move(call));
  }
  if (!calls.empty()) emit_(page_event("tool_calls", json::Value(std::move(calls))));
  emit_(page_event("done", json::Value(nullptr)));
  finished_ = true;
}

void ChatStreamTranslator::end(const std::optional<std::string>& transport_error) {
  if (finished_) return;
  flush();
  // A broken connection counts as terminated even after a finish_reason. Tool calls gathered so
  // far are not sent, since their arguments may be cut short.
  if (transport_error) {
    emit_(page_event("terminated", redact_secrets(*transport_error, api_key_)));
    finished_ = true;
    return;
  }
  // A vendor that ends the body after its finish_reason without "[DONE]"
  // has still given a whole reply.
  if (saw_finish_) return complete();
  emit_(page_event("terminated", "vendor stream ended before the reply was complete"));
  finished_ = true;
}

void ChatStreamTranslator::fail(std::string message) {
  if (finished_) return;
  flush();
  emit_(page_event("error", redact_secrets(message, api_key_)));
  finished_ = true;
}

}  // namespace kw::backend
