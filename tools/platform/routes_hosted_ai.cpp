// Hosted AI: the chat stream and OCR, forwarded to the OpenAI-compatible
// upstream and paid from the token account of the device's account.
//
// Chat answers an event stream of "data: <chunk>" lines (the upstream's
// chat-completion chunks as they come) ended by "data: [DONE]"; a failure is
// one line "data: {error_code, message}". OCR answers one JSON object with
// `text`, or `error_code` and `message`, beside the envelope's code and msg.
// Under the same base the hosted vendor also speaks the OpenAI-compatible
// protocol (`chat/completions`, `models`) for the companion backend; its
// failures are {"error": {message, type, code}} with an HTTP status.
//
// Charging: after the upstream has answered, its reported usage (prompt plus
// completion tokens; an estimate of a quarter token per byte when it reports
// none) is debited in one transaction with its ledger row; a debit larger
// than the balance empties it and never goes below 0. A call needs a
// positive balance to start.
#include <fmt/format.h>

#include <map>
#include <memory>

#include "common/log.h"
#include "common/ocr_document.h"
#include "common/redact.h"
#include "crypto.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server.h"
#include "upstream.h"
#include "usage.h"

namespace kw::platform_server {

namespace {

constexpr const char* kLogTarget = "kestrelwin_platform::hosted_ai";
// The UI's byte budget for the hosted vendor is 4 MiB.

struct Failure {
  // Tells the failure kinds apart: vendor_status and ocr_failure pick their status numbers by
  // comparing this text, so a renamed code falls back to 400 there.
  std::string code;
  std::string message;
};

// The flat form with both members at the top level. The chat failure line prints it as it is,
// while ocr_failure spreads its members into the OCR envelope.
json::Value failure_json(const Failure& f) {
  json::Object o;
  o.set("error_code", f.code);
  o.set("message", f.message);
  return json::Value(std::move(o));
}

// What admit hands to the rest of a call. `model_id` is the name the caller used and appears in
// the ledger text, the usage row and the plain reply; `upstream_model` is put only into the
// request that goes upstream.
struct HostedCall {
  DeviceSession device;
  int64_t account_id = 0;
  std::string model_id;
  std::string upstream_model;
};

// The checks every hosted call passes before anything goes upstream.
Result<HostedCall, Failure> admit(Server& server, const http::Request& req, const json::Object& body) {
  // The checks run from the device session to the balance, and the first that fails decides the
  // answer. A call with both an unknown model and an empty account is therefore told about the
  // model.
  auto device = server.require_device(req);
  if (!device) return err(Failure{kAuthRequired, "AI 设备会话无效或已过期"});
  if (!device->account_id) return err(Failure{kAuthRequired, "请先登录账户后使用官方模型"});
  const json::Value* model = body.find("model");
  // `modelId` is looked at only when `model` is absent or not text. An empty text in `model` does
  // not fall through to it and is refused below.
  if (!model || !model->is_string()) model = body.find("modelId");
  if (!model || !model->is_string() || model->as_string().empty()) {
    return err(Failure{"ai:platform-bad-request", "缺少参数 model"});
  }
  auto upstream_model = server.catalog().upstream_model(model->as_string());
  if (!upstream_model) return err(Failure{"ai:platform-unknown-model", "未知模型: " + model->as_string()});
  if (server.options().ai_upstream.empty()) {
    return err(Failure{"ai:platform-not-configured", "本机平台未配置 AI 上游（启动参数 --ai-upstream）"});
  }
  // The balance is only looked at here and nothing is set aside, because the cost is known only
  // after the upstream has answered; charge takes the tokens then.
  auto [lock, db] = server.store().lock();
  auto balance = db.query_int("SELECT token_balance FROM accounts WHERE id = ?1", {*device->account_id});
  if (!balance) return err(Failure{"ai:platform-internal", "服务器内部错误"});
  // Two levels are unwrapped: a failed query was answered above as an internal error, while an
  // account without a value counts as 0 and is refused like an empty one.
  if (balance->value_or(0) <= 0) return err(Failure{"auth:balance-exhausted", "代币余额不足"});
  return HostedCall{*device, *device->account_id, model->as_string(), *upstream_model};
}

// Runs after the upstream has answered and returns nothing, so a charge that fails does not change
// the reply. The debit and the usage row are written in one transaction, and each early return
// leaves before the commit.
void charge(Server& server, const HostedCall& call, const std::string& scene, int64_t prompt, int64_t completion) {
  auto [lock, db] = server.store().lock();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return log::error(kLogTarget, "charge: {}", tx.error().message);
  // The amount is signed and a debit is negative: 1200 prompt and 300 completion tokens are passed
  // as -1500, while the ledger text shows 1500.
  auto debited = apply_ledger_in(db, call.account_id, -(prompt + completion), "AI 调用",
                                 fmt::format("{} · {} tokens", call.model_id, prompt + completion), true);
  if (!debited) return log::error(kLogTarget, "charge: {}", debited.error());
  if (auto done = record_usage(db, {call.account_id, call.device.device_id, call.model_id, scene, prompt, completion});
      !done) {
    return;
  }
  if (auto done = tx->commit(); !done) log::error(kLogTarget, "charge: {}", done.error().message);
}

// Gives a pair only when both counts are present and integers. A half-filled usage object counts
// as none, which leaves the callers with an earlier report or their estimate.
std::optional<std::pair<int64_t, int64_t>> usage_of(const json::Value& chunk) {
  const json::Value* usage = chunk.get("usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  const json::Value* p = usage->get("prompt_tokens");
  const json::Value* c = usage->get("completion_tokens");
  if (!p || !c || !p->is_integer() || !c->is_integer()) return std::nullopt;
  // Negative counts become 0, so that a debit cannot turn into a credit. An integer not held as
  // Int is read as unsigned and halved, which makes even 2^64-1 fit: it becomes 2^63-1.
  auto value = [](const json::Value& v) {
    return v.type() == json::Type::Int ? std::max<int64_t>(v.as_int(), 0) : static_cast<int64_t>(v.as_uint() >> 1);
  };
  return std::pair{value(*p), value(*c)};
}

constexpr size_t kUpstreamTextLimit = 300;

std::string upstream_failure_text(long status, const std::string& body, const std::string& key) {
  // An upstream's refusal of the key may quote part of it (other replies are
  // redacted where they leave).
  if (status == 401 || status == 403) return fmt::format("上游拒绝了本机平台的 AI 密钥（HTTP {}）", status);
  // The whole body is the fallback, so a reply that is not JSON still says something. With status
  // 400 and {"error": {"message": "bad tools"}} only "bad tools" follows the status; an `error`
  // that is plain text leaves the body as it came.
  std::string message = body;
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    const json::Value* e = parsed->get("error");
    const json::Value* m = e && e->is_object() ? e->get("message") : nullptr;
    if (m && m->is_string()) message = m->as_string();
  }
  return fmt::format("上游返回 HTTP {}: {}", status, redact_secrets(message, key, kUpstreamTextLimit));
}

// Reads the upstream's event stream line by line and relays its chunks.
// The answer's texts (content, reasoning, each tool call's arguments) are
// redacted as the texts they join into, so a key split over two chunks is
// found too: a tail that may begin a key waits for the next chunk, and the
// chunk that ends the reply (or one more, when none does) carries the rest.
class ChatRelay {
 public:
  // Only references to the sink and the key are kept, so both must outlive the relay. In
  // relay_chat the relay is a local beside them and ends first.
  ChatRelay(http::DataSink& sink, const std::string& key)
      : sink_(sink), key_(key), content_(key), reasoning_(key) {}

  // Takes pieces cut at arbitrary places, as the transfer delivers them. False means that the
  // upstream reported an error inside its stream or that the caller's sink took no more.
  bool feed(long status, std::string_view piece) {
    if (status < 200 || status >= 300) {
      // A refusal is no event stream, so its body is gathered for upstream_failure_text instead of
      // being split into lines. At most 4096 bytes are kept: with 4000 held, a piece of 500 adds
      // 96. The outer test keeps the subtraction from wrapping, and later pieces are read and
      // dropped.
      if (error_body_.size() < 4096) error_body_.append(piece.substr(0, 4096 - error_body_.size()));
      return true;
    }
    // A line may be spread over several pieces. `data: {"id"` stays here until `:"x"}` and a line
    // feed arrive, and only then is it handled as one line.
    pending_.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!line(trim(std::string_view(pending_).substr(start, nl - start)))) return false;
    }
    // Erased once after the loop and not line by line, because `start` and `nl` are offsets into
    // the text as it stood when the loop began.
    pending_.erase(0, start);
    return true;
  }

  // The last line may arrive without its line feed.
  void finish() {
    // Empty after a refusal, since feed put those bytes into error_body_; in that case no line is
    // handled here.
    if (!pending_.empty()) line(trim(pending_));
    pending_.clear();
    json::Object delta;
    hand_over_rest(delta);
    // With nothing held back no extra chunk is sent. Otherwise the rest travels in a chunk built
    // here, which has just an index and a delta, and none of the upstream's id or finish_reason.
    if (delta.empty()) return;
    json::Object choice, chunk;
    choice.set("index", 0);
    choice.set("delta", std::move(delta));
    chunk.set("choices", json::Array{json::Value(std::move(choice))});
    send(json::to_text(json::Value(std::move(chunk))));
  }

  // Every line the caller gets leaves here, the upstream's chunks and the
  // failure lines alike.
  bool send(const std::string& payload) {
    // The redactors for the pieces see only content, reasoning and tool arguments. This pass over
    // the finished payload covers its other members too, such as ids and names. The two line feeds
    // close the event.
    std::string event = "data: " + redact_secrets(payload, key_) + "\n\n";
    // Counts the payload as it was before redaction and without the "data: " frame, and it does so
    // before the write is tried. relay_chat builds its estimate of the completion from this sum.
    relayed_bytes_ += payload.size();
    return sink_.is_writable() && sink_.write(event.data(), event.size());
  }

  // Holds the latest usage seen in any chunk; a later report replaces an earlier one and nothing
  // is added up.
  std::optional<std::pair<int64_t, int64_t>> usage;
  // Set by line() for an error inside a 2xx stream. relay_chat overwrites it when the connection
  // or the HTTP status itself failed.
  std::optional<Failure> failure;
  const std::string& error_body() const { return error_body_; }
  size_t relayed_bytes() const { return relayed_bytes_; }

 private:
  // Handles one line of the stream without its line feed. Blank lines, comments and other fields
  // are passed over with true, which keeps the stream going; false ends feed's loop.
  bool line(const std::string& text) {
    if (!std::string_view(text).starts_with("data:")) return true;
    // The blank after the colon is optional in an event stream, so the prefix is cut without it
    // and trim takes care of the rest.
    std::string payload = trim(std::string_view(text).substr(5));
    // The upstream's own end mark is swallowed. relay_chat writes one itself, after the text still
    // held back has gone out and the charge is made.
    if (payload.empty() || payload == "[DONE]") return true;
    auto parsed = json::parse(payload);
    // A payload that does not parse, or is no object, is dropped and the lines after it are still
    // relayed.
    if (!parsed || !parsed->is_object()) return true;
    // Read before the error is looked at, so a chunk that carries both still leaves its usage for
    // the charge.
    if (auto u = usage_of(*parsed)) usage = u;
    const json::Value* e = parsed->get("error");
    // A member `error` that is null counts as no error.
    if (e && !e->is_null()) {
      // The error may be an object with a message or a plain text; anything else is reported as
      // its JSON text. It is stored as it came, since relay_chat sends it through send(), which
      // redacts it.
      const json::Value* m = e->is_object() ? e->get("message") : e;
      failure = Failure{"ai:platform-upstream-error", m && m->is_string() ? m->as_string() : json::to_text(*e)};
      return false;
    }
    return send(redact_pieces(std::move(parsed).value()));
  }

  // The chunk with its pieces of text as their redactors pass them on.
  std::string redact_pieces(json::Value chunk) {
    // Only the first choice is taken apart: upstream_chat_body passes no `n` on, so one is asked
    // for. A chunk with an empty list, as the closing usage report has, goes on whole.
    json::Value* choices = chunk.as_object().find("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty() || !choices->as_array()[0].is_object()) {
      return json::to_text(chunk);
    }
    json::Object& choice = choices->as_array()[0].as_object();
    const json::Value* finish = choice.find("finish_reason");
    // A finish_reason that is text marks the chunk that ends the reply; null or absent means that
    // more will follow.
    bool last = finish && finish->is_string();
    json::Value* delta = choice.find("delta");
    if (!delta || !delta->is_object()) {
      if (!last) return json::to_text(chunk);
      // The ending chunk may come without a delta. An empty one is put in, so that the text still
      // held back has a place to go.
      choice.set("delta", json::Object{});
      delta = choice.find("delta");
    }
    json::Object& d = delta->as_object();
    pass_piece(d, "content", content_);
    pass_piece(d, "reasoning_content", reasoning_);
    if (json::Value* calls = d.find("tool_calls"); calls && calls->is_array()) {
      for (json::Value& call : calls->as_array()) {
        const json::Value* index = call.get("index");
        json::Value* function = call.is_object() ? call.as_object().find("function") : nullptr;
        json::Value* arguments = function && function->is_object() ? function->as_object().find("arguments") : nullptr;
        if (!arguments || !arguments->is_string()) continue;
        // Each tool call has a redactor of its own, found by index, because the arguments of
        // several calls may arrive interleaved and a key can only be recognised within the text it
        // belongs to. A missing index counts as 0. The redactor is created at a call's first piece
        // and found again at the later ones.
        int64_t at = index && index->type() == json::Type::Int ? index->as_int() : 0;
        *arguments = json::Value(arguments_.try_emplace(at, key_).first->second.push(arguments->as_string()));
      }
    }
    // Comes after the chunk's own pieces were pushed, so the rest is added behind them and the
    // text keeps its order.
    if (last) hand_over_rest(d);
    return json::to_text(chunk);
  }

  // A field that is absent or null stays that way. One with text keeps its place even when the
  // redactor passes on an empty text for now.
  static void pass_piece(json::Object& delta, std::string_view field, StreamRedactor& redactor) {
    json::Value* piece = delta.find(field);
    if (piece && piece->is_string()) *piece = json::Value(redactor.push(piece->as_string()));
  }

  // What the redactors still hold, added to `delta`.
  void hand_over_rest(json::Object& delta) {
    // Appends to the text the chunk already has, or sets the field when there is none: "lo" in the
    // chunk and a rest of " wor" become "lo wor".
    auto add = [&delta](std::string_view field, std::string rest) {
      if (rest.empty()) return;
      json::Value* piece = delta.find(field);
      if (piece && piece->is_string()) *piece = json::Value(piece->as_string() + rest);
      else delta.set(std::string(field), std::move(rest));
    };
    add("content", content_.finish());
    add("reasoning_content", reasoning_.finish());
    // The rest of the arguments goes out as further pieces that carry just the index and the text.
    // A reader that joins pieces by index, as merge_tool_calls does, adds them to the right call
    // without needing id or name again.
    json::Array calls;
    for (auto& [index, redactor] : arguments_) {
      std::string rest = redactor.finish();
      if (rest.empty()) continue;
      json::Object function, call;
      function.set("arguments", std::move(rest));
      call.set("index", index);
      call.set("function", std::move(function));
      calls.push_back(json::Value(std::move(call)));
    }
    if (calls.empty()) return;
    json::Value* present = delta.find("tool_calls");
    if (!present || !present->is_array()) {
      delta.set("tool_calls", std::move(calls));
      return;
    }
    // Appended and not merged, so one chunk may hold two entries with the same index. The rest
    // stands behind the chunk's own piece, which is the order in which they must be joined.
    for (auto& call : calls) present->as_array().push_back(std::move(call));
  }

  http::DataSink& sink_;
  const std::string& key_;
  StreamRedactor content_;
  StreamRedactor reasoning_;
  // One redactor per tool call index. The map hands them over in ascending order of index.
  std::map<int64_t, StreamRedactor> arguments_;
  // The beginning of a line whose line feed has not arrived yet.
  std::string pending_;
  std::string error_body_;
  size_t relayed_bytes_ = 0;
};

// The upstream request of a chat: the caller's chat-completion members with
// the model replaced by its upstream name, always streamed with usage.
std::string upstream_chat_body(const HostedCall& call, const json::Object& members) {
  json::Object out;
  // Only these members are copied; whatever else the caller sent, such as `stream` or `user`,
  // stays behind. A null is treated as not given.
  for (const char* key : {"messages", "temperature", "max_tokens", "tools", "tool_choice", "top_p"}) {
    if (const json::Value* v = members.find(key); v && !v->is_null()) out.set(key, *v);
  }
  // Taken from the admitted call and not from the members, so the upstream sees its own name for
  // the model and not the caller's.
  out.set("model", call.upstream_model);
  out.set("stream", true);
  json::Object options;
  // Makes the upstream report its usage within the stream, which relay_chat prefers to its
  // estimate.
  options.set("include_usage", true);
  out.set("stream_options", std::move(options));
  return json::to_text(json::Value(std::move(out)));
}

using FailureLine = std::string (*)(const Failure&);

std::string platform_failure_line(const Failure& f) { return json::to_text(failure_json(f)); }

// The nested form that clients of the OpenAI protocol read. assemble_completion recognises a
// failed stream by the same `error` member.
std::string vendor_failure_line(const Failure& f) {
  json::Object e, o;
  e.set("message", f.message);
  e.set("type", "kestrelwin_platform");
  e.set("code", f.code);
  o.set("error", std::move(e));
  return json::to_text(json::Value(std::move(o)));
}

// Streams the upstream's chunks to the caller, charges what was used and ends
// with "[DONE]", or with one failure line in the caller's form.
void relay_chat(Server& server, const HostedCall& call, const std::string& upstream_body, const std::string& scene,
                http::DataSink& sink, FailureLine failure_line) {
  // The order matters from here on: the transfer feeds the relay, finish() handles the last line
  // and hands out the rest, and only then are failure, usage and byte count complete enough to
  // settle the outcome, charge and close the stream.
  const std::string& key = server.options().ai_key;
  ChatRelay relay(sink, key);
  auto status = post_chat_completions(server.options().ai_upstream, server.options().ai_key, upstream_body,
                                      [&relay](long code, std::string_view piece) { return relay.feed(code, piece); });
  relay.finish();
  // A connection failure or a status outside 2xx replaces whatever the relay noted. An error found
  // inside the stream remains only when the transfer itself gave a 2xx status.
  if (!status) {
    relay.failure = Failure{"ai:platform-upstream-error", redact_secrets("无法连接 AI 上游: " + status.error(), key)};
  } else if (*status < 200 || *status >= 300) {
    relay.failure =
        Failure{"ai:platform-upstream-error", upstream_failure_text(*status, relay.error_body(), key)};
  }
  // A stream that broke off is charged as well, as soon as it reported usage or relayed a payload;
  // a refusal that did neither costs nothing. Without usage, a request of 4000 bytes and 1200
  // relayed bytes are charged as 1000 and 300 tokens. The relayed bytes are those of whole JSON
  // chunks, not of the answer's text alone.
  if (relay.usage || relay.relayed_bytes() > 0) {
    auto [prompt, completion] = relay.usage.value_or(std::pair<int64_t, int64_t>{
        static_cast<int64_t>(upstream_body.size() / 4), static_cast<int64_t>(relay.relayed_bytes() / 4)});
    charge(server, call, scene, prompt, completion);
  }
  // Sent after the charge, so the bytes of the failure line are not counted into the estimate. A
  // failed stream ends with this line and gets no "[DONE]".
  if (relay.failure) relay.send(failure_line(*relay.failure));
  else if (sink.is_writable()) sink.write("data: [DONE]\n\n", 14);
  sink.done();
}

void start_relay(Server& server, http::Response& res, const HostedCall& call, std::string upstream_body,
                 std::string scene, FailureLine failure_line) {
  // The provider runs after this function and its handler have returned, when the caller's
  // HostedCall is gone. The lambda therefore shares ownership of a copy of the call and the body,
  // and copying the lambda does not copy a large request. The server is captured by reference and
  // must outlive the response.
  auto shared = std::make_shared<std::pair<HostedCall, std::string>>(call, std::move(upstream_body));
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream; charset=utf-8",
                                   [&server, shared, scene, failure_line](size_t, http::DataSink& sink) {
                                     // One run of the provider does the whole relay, and
                                     // sink.done() at its end closes the body.
                                     relay_chat(server, shared->first, shared->second, scene, sink, failure_line);
                                     return true;
                                   });
}

// For failures found before a relay starts. They arrive in the same form as those during one, so
// the caller needs just one way to read them, and the HTTP status stays 200.
void stream_failure(http::Response& res, const Failure& f) {
  res.status = 200;
  res.set_content("data: " + platform_failure_line(f) + "\n\n", "text/event-stream; charset=utf-8");
}

// Looks at the shape only and leaves the entries to the upstream. Both chat handlers call it
// before admit, and chat_stream relies on it when it dereferences `messages`.
bool has_messages(const json::Object& body) {
  const json::Value* messages = body.find("messages");
  return messages && messages->is_array() && !messages->as_array().empty();
}

void chat_stream(Server& server, const http::Request& req, http::Response& res) {
  auto body = read_object(req, kChatBodyCap);
  if (!body) return stream_failure(res, Failure{"ai:platform-bad-request", body.error().msg});
  if (!has_messages(*body)) return stream_failure(res, Failure{"ai:platform-bad-request", "messages 应为非空数组"});
  auto call = admit(server, req, *body);
  if (!call) return stream_failure(res, call.error());
  json::Object members;
  members.set("messages", *body->find("messages"));
  // Options such as `temperature` or `tools` are read from `extra` on this route, not from the top
  // level of the body. They still pass the list in upstream_chat_body, so other members of `extra`
  // go no further.
  if (const json::Value* extra = body->find("extra"); extra && extra->is_object()) {
    for (const auto& [key, value] : extra->as_object()) members.set(key, value);
  }
  const json::Value* scene = body->find("scene");
  // The scene is a label for the usage row and has no effect on the request. It is cut to 64
  // bytes, and anything that is not text becomes "chat".
  start_relay(server, res, *call, upstream_chat_body(*call, members),
              scene && scene->is_string() ? scene->as_string().substr(0, 64) : "chat", platform_failure_line);
}

// The hosted vendor's own protocol under /api/v1/ai (what the companion
// backend speaks to it): OpenAI-compatible chat completions and model list.
int vendor_status(const Failure& f) {
  if (f.code == kAuthRequired) return 401;
  if (f.code == "auth:balance-exhausted") return 402;
  if (f.code == "ai:platform-unknown-model") return 404;
  if (f.code == "ai:platform-not-configured") return 503;
  if (f.code == "ai:platform-upstream-error") return 502;
  // Codes without a line of their own, ai:platform-bad-request among them, answer 400.
  return 400;
}

// Usable only while the HTTP status can still be chosen. Once a stream has begun, relay_chat puts
// the same JSON into a data line instead.
void vendor_failure(http::Response& res, const Failure& f) {
  res.status = vendor_status(f);
  res.set_content(vendor_failure_line(f), "application/json; charset=utf-8");
}

// One tool call while its pieces are being joined. An empty `id` or `name` means that no piece has
// brought it yet; `type` keeps its default unless a piece names another.
struct ToolSlot {
  std::string id, type = "function", name, arguments;
};

void merge_tool_calls(const json::Value& pieces, std::vector<ToolSlot>& slots) {
  for (const json::Value& piece : pieces.as_array()) {
    const json::Value* index = piece.get("index");
    // An index outside 0 to 127, or none, falls to slot 0. The bound keeps a number from the
    // stream from deciding how much memory resize takes.
    size_t at = index && index->type() == json::Type::Int && index->as_int() >= 0 && index->as_int() < 128
                    ? static_cast<size_t>(index->as_int())
                    : 0;
    // Pieces may start at a later index: index 2 on an empty list makes three slots. Those that
    // stay unfilled are left out when the reply is built.
    if (slots.size() <= at) slots.resize(at + 1);
    auto text = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
    const json::Value* function = piece.get("function");
    // Id, type and name are replaced when a piece has a text for them, so later pieces without one
    // do no harm. Arguments are appended, because they come in parts: `{"ci` and `ty":1}` join
    // into one object.
    if (!text(piece.get("id")).empty()) slots[at].id = text(piece.get("id"));
    if (!text(piece.get("type")).empty()) slots[at].type = text(piece.get("type"));
    if (function && !text(function->get("name")).empty()) slots[at].name = text(function->get("name"));
    if (function) slots[at].arguments += text(function->get("arguments"));
  }
}

// One chat-completion reply from the "data:" lines of a relayed stream, or
// {"error": ...} when the stream ended with a failure line.
json::Value assemble_completion(const std::string& events, const std::string& model_id, const std::string& key) {
  // `finish` and `id` start with values that stand in the reply when no chunk brings its own.
  std::string content, reasoning, finish = "stop", id = "chatcmpl-local";
  std::vector<ToolSlot> slots;
  json::Value usage;
  // Only lines closed by a line feed are seen. That is enough here, since both send() and the end
  // mark in relay_chat write two of them after each event.
  for (size_t start = 0, nl; (nl = events.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line = std::string_view(events).substr(start, nl - start);
    if (!line.starts_with("data: ")) continue;
    auto chunk = json::parse(line.substr(6));
    // Also passes over "[DONE]", which is not valid JSON.
    if (!chunk || !chunk->is_object()) continue;
    // A failure line gives up the text gathered so far: the caller gets the error object alone and
    // no partial answer.
    if (chunk->get("error")) return std::move(*chunk);
    if (const json::Value* u = chunk->get("usage"); u && u->is_object()) usage = *u;
    if (const json::Value* i = chunk->get("id"); i && i->is_string()) id = i->as_string();
    const json::Value* choices = chunk->get("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) continue;
    const json::Value& first = choices->as_array()[0];
    // Chunks in the middle of a reply have null here and leave the value alone.
    if (const json::Value* f = first.get("finish_reason"); f && f->is_string()) finish = f->as_string();
    const json::Value* delta = first.get("delta");
    if (!delta || !delta->is_object()) continue;
    if (const json::Value* c = delta->get("content"); c && c->is_string()) content += c->as_string();
    if (const json::Value* r = delta->get("reasoning_content"); r && r->is_string()) reasoning += r->as_string();
    if (const json::Value* t = delta->get("tool_calls"); t && t->is_array()) merge_tool_calls(*t, slots);
  }
  // The pieces were redacted as they went; the joined texts are once more.
  json::Object message;
  message.set("role", "assistant");
  message.set("content", redact_secrets(content, key));
  if (!reasoning.empty()) message.set("reasoning_content", redact_secrets(reasoning, key));
  json::Array calls;
  for (const ToolSlot& slot : slots) {
    // Leaves out the gaps that resize made and calls whose id or name never came.
    if (slot.id.empty() || slot.name.empty()) continue;
    json::Object function, call;
    function.set("name", slot.name);
    // A call without arguments gets an empty object, so that a client which parses them as JSON
    // does not meet an empty text.
    function.set("arguments", slot.arguments.empty() ? "{}" : redact_secrets(slot.arguments, key));
    call.set("id", slot.id);
    call.set("type", slot.type);
    call.set("function", std::move(function));
    calls.push_back(std::move(call));
  }
  if (!calls.empty()) message.set("tool_calls", std::move(calls));
  json::Object choice, out;
  choice.set("index", 0);
  choice.set("message", std::move(message));
  choice.set("finish_reason", finish);
  out.set("id", id);
  out.set("object", "chat.completion");
  // The name the caller asked for, not the one sent upstream.
  out.set("model", model_id);
  out.set("choices", json::Array{json::Value(std::move(choice))});
  if (!usage.is_null()) out.set("usage", std::move(usage));
  return json::Value(std::move(out));
}

void chat_completions(Server& server, const http::Request& req, http::Response& res) {
  auto body = read_object(req, kChatBodyCap);
  if (!body) return vendor_failure(res, Failure{"ai:platform-bad-request", body.error().msg});
  if (!has_messages(*body)) return vendor_failure(res, Failure{"ai:platform-bad-request", "messages 应为非空数组"});
  auto call = admit(server, req, *body);
  if (!call) return vendor_failure(res, call.error());
  // The body itself serves as the members, so on this route the options stand at its top level and
  // not under `extra`.
  std::string upstream_body = upstream_chat_body(*call, *body);
  const json::Value* stream = body->find("stream");
  // Just a JSON true asks for a stream; a missing member or any other value gets the plain reply.
  if (stream && stream->is_bool() && stream->as_bool()) {
    return start_relay(server, res, *call, std::move(upstream_body), "chat", vendor_failure_line);
  }
  // A plain reply is the streamed one put together, so usage is always known.
  std::string events;
  // Takes the place of the connection, so that the plain reply goes through the same redaction,
  // charge and failure handling as a stream. The relay calls all three functions set below, so
  // none may be left empty.
  http::DataSink collector;
  collector.write = [&events](const char* data, size_t size) {
    events.append(data, size);
    return true;
  };
  // With this constant answer the relay does not notice a caller who has gone; the upstream is
  // read to its end.
  collector.is_writable = [] { return true; };
  collector.done = [] {};
  relay_chat(server, *call, upstream_body, "chat", collector, vendor_failure_line);
  json::Value reply = assemble_completion(events, call->model_id, server.options().ai_key);
  // The error object is already in the vendor's form, since vendor_failure_line wrote it; only the
  // HTTP status is added.
  if (reply.get("error")) {
    res.status = 502;
    res.set_content(json::to_text(reply), "application/json; charset=utf-8");
    return;
  }
  res.set_content(json::to_text(reply), "application/json; charset=utf-8");
}

// The content goes before the name. The first characters of Base64 text are fixed by the first
// bytes of the file, so the kind can be told without decoding, and a PNG sent as "a.jpg" is still
// image/png.
std::optional<std::string> image_mime(const std::string& b64, const std::string& file_name) {
  if (b64.starts_with("/9j/")) return "image/jpeg";
  if (b64.starts_with("iVBOR")) return "image/png";
  if (b64.starts_with("R0lGOD")) return "image/gif";
  if (b64.starts_with("UklGR")) return "image/webp";
  if (b64.starts_with("Qk")) return "image/bmp";
  // Reached when no known beginning matched. "Scan.JPG" gives "jpg" and so image/jpeg; a name
  // without a dot gives an empty extension and no type, after which ocr tries the document types.
  auto dot = file_name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file_name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png" || ext == "gif" || ext == "webp" || ext == "bmp") return "image/" + ext;
  return std::nullopt;
}

// The HTTP status is 200 for success and failure alike and the outcome stands in `code`. The
// members of `extra` are placed beside `code` and `msg`, not nested.
void ocr_reply(http::Response& res, int code, const std::string& msg, json::Object extra) {
  json::Object o;
  o.set("code", code);
  o.set("msg", msg);
  for (const auto& [k, v] : extra) o.set(k, v);
  res.status = 200;
  res.set_content(json::to_text(json::Value(std::move(o))), "application/json; charset=utf-8");
}

void ocr_failure(http::Response& res, const Failure& f) {
  // An empty balance thus answers code 402 with the message in both `msg` and `message` and the
  // failure's code in `error_code`; all other failures have code 400.
  ocr_reply(res, f.code == "auth:balance-exhausted" ? 402 : 400, f.message, failure_json(f).as_object());
}

void ocr(Server& server, const http::Request& req, http::Response& res) {
  auto body = read_object(req, kOcrBodyCap);
  if (!body) return ocr_failure(res, Failure{"ai:platform-bad-request", body.error().msg});
  const json::Value* image = body->find("imageB64");
  const json::Value* file = body->find("fileB64");
  const json::Value* name = body->find("fileName");
  // `fileB64` is used only when `imageB64` is not text. The member's name does not decide the
  // kind: a document in `imageB64` or an image in `fileB64` is recognised below just the same.
  const json::Value* data = image && image->is_string() ? image : file;
  if (!data || !data->is_string() || !base64_valid(data->as_string())) {
    return ocr_failure(res, Failure{"ai:platform-bad-request", "imageB64 或 fileB64 应为 Base64 文本"});
  }
  std::string file_name = name && name->is_string() ? name->as_string() : "";
  auto mime = image_mime(data->as_string(), file_name);
  // A document goes to the upstream model as a file, which reads it itself.
  auto document = mime ? std::nullopt : ocr::document_type(file_name);
  // Past this test exactly one of `mime` and `document` is set, and the branch that builds the
  // media part dereferences one or the other on that ground.
  if (!mime && !document) {
    return ocr_failure(res, Failure{"ai:ocr-unsupported-file", "本机平台 OCR 仅支持图片与 PDF、OFD、Word、Excel 文档"});
  }
  auto call = admit(server, req, *body);
  if (!call) return ocr_failure(res, call.error());

  json::Object text_part, message, upstream;
  text_part.set("type", "text");
  text_part.set("text", document ? "识别文档中的全部文字，按原有版式输出 Markdown，只输出识别结果。"
                                 : "识别图片中的全部文字，按原有版式输出 Markdown，只输出识别结果。");
  json::Value media_part;
  if (document) {
    media_part = ocr::file_part(file_name, *document, data->as_string());
  } else {
    json::Object image_url, image_part;
    // The picture travels inside the request as a data URL, in the Base64 text the caller sent and
    // without being decoded here.
    image_url.set("url", "data:" + *mime + ";base64," + data->as_string());
    image_part.set("type", "image_url");
    image_part.set("image_url", std::move(image_url));
    media_part = json::Value(std::move(image_part));
  }
  message.set("role", "user");
  message.set("content", json::Array{json::Value(std::move(text_part)), std::move(media_part)});
  upstream.set("model", call->upstream_model);
  upstream.set("messages", json::Array{json::Value(std::move(message))});
  std::string reply;
  // The request does not ask for a stream, so the answer is one JSON object that is gathered whole
  // before it is read.
  auto status = post_chat_completions(server.options().ai_upstream, server.options().ai_key,
                                      json::to_text(json::Value(std::move(upstream))),
                                      [&reply](long, std::string_view piece) {
                                        // The status is not looked at here, so the body of a
                                        // refusal ends up in the same text and serves
                                        // upstream_failure_text below. The callback returns false
                                        // once 16 MiB are reached.
                                        reply.append(piece);
                                        return reply.size() < (16u << 20);
                                      });
  const std::string& key = server.options().ai_key;
  if (!status) {
    return ocr_failure(res,
                       Failure{"ai:platform-upstream-error", redact_secrets("无法连接 AI 上游: " + status.error(), key)});
  }
  if (*status < 200 || *status >= 300) {
    return ocr_failure(res, Failure{"ai:platform-upstream-error", upstream_failure_text(*status, reply, key)});
  }
  auto parsed = json::parse(reply);
  // Each step gives null when the one before it is missing or of the wrong type, so the single
  // test of `content` covers them all. The pointers lead into `parsed`, which must stay alive
  // until the text has been copied out.
  const json::Value* choices = parsed && parsed->is_object() ? parsed->get("choices") : nullptr;
  const json::Value* first = choices && choices->is_array() && !choices->as_array().empty() ? &choices->as_array()[0] : nullptr;
  const json::Value* msg = first ? first->get("message") : nullptr;
  const json::Value* content = msg ? msg->get("content") : nullptr;
  if (!content || !content->is_string()) {
    return ocr_failure(res, Failure{"ai:platform-upstream-error", "上游 OCR 响应格式异常"});
  }
  // The failures above returned before this point, so only a readable answer is charged. Without
  // reported usage the Base64 text stands for the prompt: 400000 characters and an answer of 2000
  // bytes are charged as 100000 and 500 tokens.
  auto usage = usage_of(*parsed).value_or(std::pair<int64_t, int64_t>{
      static_cast<int64_t>(data->as_string().size() / 4), static_cast<int64_t>(content->as_string().size() / 4)});
  charge(server, *call, "ocr", usage.first, usage.second);
  json::Object out;
  out.set("text", redact_secrets(content->as_string(), key));
  json::Object u;
  // The caller is shown the numbers passed to charge, estimated ones included.
  u.set("prompt_tokens", usage.first);
  u.set("completion_tokens", usage.second);
  out.set("usage", std::move(u));
  ocr_reply(res, 0, "ok", std::move(out));
}

}  // namespace

void register_hosted_ai_routes(Server& server) {
  // The handlers stay registered after this function returns and keep this pointer, so the server
  // object must outlive them.
  Server* s = &server;
  server.http().Post("/api/v1/ai/chat-stream",
                     [s](const http::Request& req, http::Response& res) { chat_stream(*s, req, res); });
  server.http().Post("/api/v1/ai/ocr", [s](const http::Request& req, http::Response& res) { ocr(*s, req, res); });
  server.http().Post("/api/v1/ai/chat/completions", [s](const http::Request& req, http::Response& res) {
    chat_completions(*s, req, res);
  });
  server.http().Get("/api/v1/ai/models", [s](const http::Request& req, http::Response& res) {
    // The list needs a valid device session only; account and balance are not looked at, unlike in
    // admit.
    if (auto device = s->require_device(req); !device) {
      return vendor_failure(res, Failure{kAuthRequired, "AI 设备会话无效或已过期"});
    }
    json::Array models;
    // Only the catalog's own ids are listed; the upstream's name for each model stays inside.
    for (const auto& [id, upstream] : s->catalog().upstream_models) {
      models.push_back(json::Value(json::Object{}));
      models.back().as_object().set("id", id);
      models.back().as_object().set("object", "model");
      models.back().as_object().set("owned_by", "kestrelwin-platform");
    }
    json::Object list;
    list.set("object", "list");
    list.set("data", std::move(models));
    res.set_content(json::to_text(json::Value(std::move(list))), "application/json; charset=utf-8");
  });
}

}  // namespace kw::platform_server
