// The AI routes: each one is one request to the vendor's OpenAI-compatible
// API, its reply reshaped into the fields the page reads.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/ocr_document.h"
#include "common/redact.h"
#include "http/run_secret.h"
#include "json/reader.h"
#include "json/writer.h"
#include "routes.h"
#include "sse.h"

namespace kw::backend {

namespace {

// Answers the page's AI requests by turning each JSON body into a vendor request and the vendor's
// reply into a smaller JSON object. Most routes go through with_vendor, which reads body and
// vendor, runs one handler and sends its value or error. Handlers reach the vendor through
// post_json, send_json or send, which turn failures into a RouteError whose text has passed
// through redact_secrets. Streaming chat instead runs the transfer on a worker thread that shares
// a StreamJob with the page's connection. Document summaries wrap a chat call between a native
// prepare and a native finalize step; edits are native only.
constexpr size_t kErrorTextLimit = 2000;

// A vendor's failure reply as the page should read it; the status stays
// in the text so that the page's classification sees 401, 429, ....
RouteError vendor_failure(const Vendor& v, long status, std::string_view body) {
  std::string message = body.empty() ? std::string("(empty body)") : vendor_error_message(body);
  // Only 400 to 599 go out as they came: 429 stays 429, while a 302 is answered as 502 with
  // "vendor HTTP 302" still in the text.
  int code = status >= 400 && status <= 599 ? static_cast<int>(status) : 502;
  return RouteError{code, redact_secrets(fmt::format("vendor HTTP {}: {}", status, message), v.api_key, kErrorTextLimit)};
}

// For a transfer that gave no usable reply: the status is the one the transfer layer chose, since
// there is none from the vendor.
RouteError transport_failure(const Vendor& v, const UpstreamFailure& f) {
  return RouteError{f.status, redact_secrets(f.message, v.api_key)};
}

// Sets only address, key, body and, where it applies, the platform header. Callers that need
// another method, accept or content type change the returned request before sending it.
UpstreamRequest vendor_request(const Context& c, const Vendor& v, std::string_view path, std::string body = {}) {
  UpstreamRequest r;
  r.url = join_url(v.base_url, path);
  r.bearer = v.api_key;
  r.body = std::move(body);
  // The platform server the program started (hosted models) answers only
  // with the run's secret; no other vendor is ever sent it.
  const std::string& base = c.config.platform_base;
  // The slash matters: without it a base ending in port 80 would also match an address on port
  // 8080, and the secret would go there.
  if (!c.config.platform_secret.empty() && r.url.starts_with(base + "/")) {
    r.headers.push_back(fmt::format("{}: {}", http::kPlatformSecretHeader, c.config.platform_secret));
  }
  return r;
}

// Returns the reply with its body untouched, so routes whose replies are not JSON, such as speech,
// can use it directly. Any status outside 200 to 299 becomes an error here, so callers need not
// check it again.
Result<UpstreamReply, RouteError> send(const Context& c, const Vendor& v, const UpstreamRequest& r) {
  auto reply = fetch(r, c.config.timeouts);
  if (!reply) return err(transport_failure(v, reply.error()));
  if (reply->status < 200 || reply->status > 299) return err(vendor_failure(v, reply->status, reply->body));
  return std::move(reply).value();
}

// Adds parsing to send: a successful status with a body that is not JSON still fails, as 502, with
// the start of that body in the message up to kErrorTextLimit.
Result<json::Value, RouteError> send_json(const Context& c, const Vendor& v, const UpstreamRequest& r) {
  auto reply = send(c, v, r);
  if (!reply) return err(std::move(reply).error());
  auto parsed = json::parse(reply->body);
  if (!parsed) {
    return err(RouteError{502, redact_secrets("vendor reply is not JSON: " + reply->body, v.api_key, kErrorTextLimit)});
  }
  return std::move(parsed).value();
}

// Leaves the target key unset when the source is missing or null, so a vendor never receives an
// explicit null from here and can apply its own default. It serves both directions: page fields
// into requests and vendor fields into replies.
void copy_if(const json::Value& from, std::string_view key, json::Object& to, std::string_view as) {
  if (const json::Value* f = from.get(key); f && !f->is_null()) to.set(std::string(as), *f);
}

// {key: value}: most replies are one field.
json::Value single(std::string key, json::Value value) {
  json::Object o;
  o.set(std::move(key), std::move(value));
  return json::Value(std::move(o));
}

// The request body every vendor route starts from.
json::Object model_payload(const Vendor& v) {
  json::Object p;
  p.set("model", v.model);
  return p;
}

Result<json::Value, RouteError> post_json(const Context& c, const Vendor& v, std::string_view path, json::Object p) {
  return send_json(c, v, vendor_request(c, v, path, json::to_text(json::Value(std::move(p)))));
}

// Translates the page's field names into the vendor's, for instance maxTokens into max_tokens.
// Missing messages become an empty array, so the key is present in every request. Callers inside
// this program, such as ocr and summarize, must therefore use the page's names too.
json::Value chat_payload(const Vendor& v, const json::Value& body, bool stream) {
  json::Object p = model_payload(v);
  p.set("messages", body.get("messages") ? *body.get("messages") : json::Value(json::Array{}));
  copy_if(body, "temperature", p, "temperature");
  copy_if(body, "maxTokens", p, "max_tokens");
  // An empty list is left out altogether rather than sent as an empty array.
  if (const json::Value* tools = body.get("tools"); tools && tools->is_array() && !tools->as_array().empty()) {
    p.set("tools", *tools);
  }
  // Thinking is a switch of the qwen family's compatible mode; other
  // vendors refuse fields they do not know.
  if (const json::Value* rt = body.get("modelRuntime"); rt && v.type == "qwen") {
    if (const json::Value* t = rt->get("enableThinking"); t && t->is_bool()) p.set("enable_thinking", *t);
  }
  if (stream) p.set("stream", true);
  return json::Value(std::move(p));
}

Result<Vendor, RouteError> vendor_of(const json::Value& body, bool needs_model = true) {
  return read_vendor(body, needs_model);
}

// Runs `work` with the vendor and the JSON body, answering its failure.
template <class Work>
void with_vendor(Context& c, const http::Request& req, http::Response& res, bool needs_model, Work work) {
  auto body = json_body(c, req, res);
  // Nothing is written here on failure: json_body was given res and is relied on to have answered.
  if (!body) return;
  auto v = vendor_of(*body, needs_model);
  if (!v) return reply_error(res, v.error());
  Result<json::Value, RouteError> out = work(*v, *body);
  if (!out) return reply_error(res, out.error());
  reply_json(res, *out);
}

// ---- chat ---------------------------------------------------------------

// `value` with the key blotted out of its texts: a blot never reaches past
// a string's quotes, so the JSON stays whole.
json::Value redacted(const json::Value& value, const std::string& key) {
  auto parsed = json::parse(redact_secrets(json::to_text(value), key));
  // Should the redacted text no longer parse, the value is dropped as null rather than passed on
  // unredacted.
  return parsed ? std::move(parsed).value() : json::Value(nullptr);
}

// Makes one unstreamed chat call and keeps only the first choice. ocr and summarize call it as
// well, so its checks and redaction cover their replies too.
Result<json::Value, RouteError> chat(Context& c, const Vendor& v, const json::Value& body) {
  auto r = send_json(c, v, vendor_request(c, v, "chat/completions", json::to_text(chat_payload(v, body, false))));
  if (!r) return r;
  const json::Value* choices = r->get("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) {
    return err(RouteError{502, "vendor reply has no choices"});
  }
  const json::Value* message = choices->as_array().front().get("message");
  json::Object out;
  // The content key is always set in the result; it stays null when the message has no text, as
  // when the model only asks for tool calls.
  json::Value content = nullptr;
  if (message) {
    if (const json::Value* m = message->get("content"); m && m->is_string()) {
      content = redact_secrets(m->as_string(), v.api_key);
    }
    if (const json::Value* t = message->get("tool_calls"); t && t->is_array() && !t->as_array().empty()) {
      out.set("tool_calls", redacted(*t, v.api_key));
    }
    // Vendors spell this field in two ways. The first non-empty one wins and goes to the page as
    // reasoning_content, so the page handles one name.
    for (std::string_view key : {"reasoning_content", "reasoning"}) {
      if (const json::Value* rc = message->get(key); rc && rc->is_string() && !rc->as_string().empty()) {
        out.set("reasoning_content", redact_secrets(rc->as_string(), v.api_key));
        break;
      }
    }
  }
  out.set("content", content);
  copy_if(*r, "usage", out, "usage");
  return json::Value(std::move(out));
}

// One streamed chat: the vendor transfer runs on its own thread and leaves
// the page's events here; the page's connection takes them as they come.
//
//  1. The route answers only once the vendor's status is known (or the
//     transfer failed): a vendor failure goes out with its own status, a
//     success as the event stream.
//  2. `finished` is set once, after the last event has been left in `out`.
//  3. The worker is joined exactly once, by whoever ends the job: the route
//     on a failure, the stream's releaser otherwise; `cancel` stops the
//     transfer when the page has gone.
struct StreamJob {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;             // guarded by mutex: events not yet sent to the page
  std::string failure_body;    // guarded by mutex: the vendor's body of a failed status
  std::optional<long> status;  // guarded by mutex: once the vendor's headers are in
  std::optional<UpstreamFailure> failure;  // guarded by mutex
  bool finished = false;                   // guarded by mutex
  std::atomic<bool> cancel{false};
  std::thread worker;

  void post(std::string events) {
    // An empty batch would only wake the waiting side for nothing.
    if (events.empty()) return;
    {
      std::lock_guard lock(mutex);
      out += events;
    }
    // One wake-up is enough because there is one waiter at a time: first the route, waiting for
    // the status, and later the content provider that replaces it.
    changed.notify_one();
  }
  void join() {
    // Set before joining, so a transfer still under way is told to stop instead of being waited
    // out. After a finished transfer it has no effect.
    cancel = true;
    if (worker.joinable()) worker.join();
  }
};

// Body of the worker thread. Job, vendor and request are its own copies because chat_stream
// returns while the transfer may still be running; c is held by reference and must outlive the
// worker.
void run_stream(std::shared_ptr<StreamJob> job, Context& c, Vendor v, UpstreamRequest request) {
  std::string pending;  // events made while handling one piece
  ChatStreamTranslator translator([&pending](std::string e) { pending += e; }, v.api_key);
  // Bytes flow from on_data into the reader, from there as payloads into the translator, and from
  // there as page events into pending, which is posted to the job once per piece.
  SseReader reader([&translator](std::string_view payload) { translator.payload(payload); });
  bool ok_status = false;
  bool whole_json = false;  // a vendor that ignored "stream": true
  std::string whole;
  StreamHandlers h;
  // Has to come before the data: the two flags set here decide how on_data treats each piece.
  // Publishing the status also releases chat_stream from its first wait.
  h.on_status = [&](long status, std::string_view type) {
    ok_status = status >= 200 && status <= 299;
    // A prefix test, since the type may carry a suffix such as "; charset=utf-8".
    whole_json = ok_status && type.starts_with("application/json");
    {
      std::lock_guard lock(job->mutex);
      job->status = status;
    }
    job->changed.notify_one();
  };
  h.on_data = [&](std::string_view bytes) {
    if (!ok_status) {
      std::lock_guard lock(job->mutex);
      // The size is tested before appending, so the last piece may pass the limit: with 60 KiB
      // held, a 16 KiB piece is still added, making 76 KiB, and later ones are dropped. The
      // transfer itself goes on.
      if (job->failure_body.size() < 64 * 1024) job->failure_body.append(bytes);
      return true;
    }
    if (whole_json) {
      whole.append(bytes);
      // The limit is 16 MiB, 16777216 bytes; the piece that exceeds it ends the transfer.
      return whole.size() <= (16u << 20);
    }
    reader.feed(bytes);
    job->post(std::move(pending));
    // A moved-from string has an unspecified value, so it is cleared before the translator appends
    // to it again.
    pending.clear();
    // After done or error the rest of the vendor's body is of no use.
    return !translator.finished();
  };
  h.cancelled = [&job] { return job->cancel.load(); };
  auto result = stream(request, c.config.timeouts, h);
  // A failed transfer has three outcomes. Without a status, the failure is left for the route to
  // send. After a good status, the page may already be receiving the stream, so the error has to
  // travel as an event through the translator. After a bad status, the route reports that status
  // with whatever body was collected.
  if (!result) {
    bool started;
    {
      std::lock_guard lock(job->mutex);
      started = job->status.has_value();
      if (!started) job->failure = result.error();
    }
    if (started && ok_status) translator.end(result.error().message);
  } else if (whole_json) {
    // The vendor sent one JSON document instead of a stream, so it is handed to the translator in
    // one go and the page still gets events.
    translator.whole_reply(whole);
  } else if (ok_status) {
    // The reader is finished first, so that any payload it still holds reaches the translator
    // before the stream is ended.
    reader.finish();
    translator.end(std::nullopt);
  }
  // Must come before finished is set: the provider closes the page's stream once it sees that
  // flag, and events posted later would be lost.
  job->post(std::move(pending));
  {
    std::lock_guard lock(job->mutex);
    // Guarantees that a finished job has a status or a failure. chat_stream relies on this when it
    // dereferences the status in the absence of a failure.
    if (!job->status && !job->failure) job->failure = UpstreamFailure{502, "vendor gave no reply"};
    job->finished = true;
  }
  job->changed.notify_one();
}

void chat_stream(Context& c, const Vendor& v, const json::Value& body, http::Response& res) {
  auto job = std::make_shared<StreamJob>();
  UpstreamRequest request = vendor_request(c, v, "chat/completions", json::to_text(chat_payload(v, body, true)));
  request.accept = "text/event-stream";
  job->worker = std::thread(run_stream, job, std::ref(c), v, std::move(request));
  std::unique_lock lock(job->mutex);
  // The worker may already have reported before this wait begins; the predicate is checked first,
  // so that early wake-up is not missed. Testing finished as well covers a transfer that ended
  // without any status.
  job->changed.wait(lock, [&] { return job->status.has_value() || job->finished; });
  if (!job->status || *job->status < 200 || *job->status > 299) {
    // A bad status is known before its body has arrived, so wait for the end of the transfer to
    // have the vendor's message for the error text.
    job->changed.wait(lock, [&] { return job->finished; });
    RouteError e = job->failure ? transport_failure(v, *job->failure)
                                : vendor_failure(v, *job->status, job->failure_body);
    lock.unlock();
    job->join();
    return reply_error(res, e);
  }
  lock.unlock();
  res.set_header("Cache-Control", "no-cache");
  // Asks nginx, when it stands in between as a proxy, to pass events on at once instead of
  // collecting them.
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [job](size_t, http::DataSink& sink) {
        // The server calls this repeatedly until the sink is done or it returns false. Each call
        // blocks until there are events or the worker has finished, then writes outside the lock
        // so that a slow page does not hold up the worker.
        std::unique_lock lock(job->mutex);
        job->changed.wait(lock, [&] { return !job->out.empty() || job->finished; });
        std::string events = std::move(job->out);
        job->out.clear();
        // Read under the same lock as the events: if it is true, the batch just taken is the last
        // one, and the stream can be closed after writing it.
        bool finished = job->finished;
        lock.unlock();
        if (!events.empty() && !sink.write(events.data(), events.size())) {
          // A failed write means the page has gone. Cancelling now lets the transfer wind down,
          // and returning false ends the response; the releaser then joins the worker.
          job->cancel = true;
          return false;
        }
        if (finished) sink.done();
        return true;
      },
      [job](bool) { job->join(); });
}

// ---- media and the rest ----------------------------------------------------

Result<json::Value, RouteError> list_models(Context& c, const Vendor& v) {
  UpstreamRequest r = vendor_request(c, v, "models");
  r.method = "GET";
  auto reply = send_json(c, v, r);
  if (!reply) return reply;
  json::Array models;
  const json::Value* data = reply->get("data");
  if (!data) data = reply->get("models");
  if (data && data->is_array()) {
    for (const json::Value& m : data->as_array()) {
      std::string id = text_field(m, "id");
      if (id.empty()) id = text_field(m, "name");
      if (id.empty()) continue;
      json::Object entry;
      entry.set("id", id);
      if (std::string label = text_field(m, "label"); !label.empty()) entry.set("label", label);
      models.emplace_back(std::move(entry));
    }
  }
  return single("models", std::move(models));
}

Result<json::Value, RouteError> embeddings(Context& c, const Vendor& v, const json::Value& body) {
  json::Object p = model_payload(v);
  p.set("input", body.get("input") ? *body.get("input") : json::Value(json::Array{}));
  auto reply = post_json(c, v, "embeddings", std::move(p));
  if (!reply) return reply;
  const json::Value* data = reply->get("data");
  if (!data || !data->is_array()) return err(RouteError{502, "vendor reply has no embeddings"});
  // Vectors are paired with their index because the page matches them to its inputs by position: a
  // reply in the order 2, 0, 1 is returned as 0, 1, 2.
  std::vector<std::pair<double, json::Value>> indexed;
  for (const json::Value& e : data->as_array()) {
    const json::Value* vec = e.get("embedding");
    if (!vec || !vec->is_array()) continue;
    const json::Value* i = e.get("index");
    // An entry without a numeric index takes its place among those kept so far: after two kept
    // entries it gets 2.
    indexed.emplace_back(i && i->is_number() ? i->as_number() : static_cast<double>(indexed.size()), *vec);
  }
  // Stable, so entries with equal indexes keep the vendor's order.
  std::stable_sort(indexed.begin(), indexed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  json::Array vectors;
  for (auto& [_, vec] : indexed) vectors.push_back(std::move(vec));
  json::Object out;
  out.set("vectors", std::move(vectors));
  copy_if(*reply, "usage", out, "usage");
  return json::Value(std::move(out));
}

// Optional settings are sent only if the page gave them. Each returned image carries whichever of
// url and b64_json the vendor supplied, and a reply without a data array yields an empty list.
Result<json::Value, RouteError> image_generate(Context& c, const Vendor& v, const json::Value& body) {
  json::Object p = model_payload(v);
  p.set("prompt", text_field(body, "prompt"));
  copy_if(body, "size", p, "size");
  copy_if(body, "n", p, "n");
  copy_if(body, "responseFormat", p, "response_format");
  auto reply = post_json(c, v, "images/generations", std::move(p));
  if (!reply) return reply;
  json::Array images;
  if (const json::Value* data = reply->get("data"); data && data->is_array()) {
    for (const json::Value& img : data->as_array()) {
      json::Object entry;
      copy_if(img, "url", entry, "url");
      copy_if(img, "b64_json", entry, "b64_json");
      copy_if(img, "revised_prompt", entry, "revisedPrompt");
      images.emplace_back(std::move(entry));
    }
  }
  return single("images", std::move(images));
}

Result<json::Value, RouteError> video_generate(Context& c, const Vendor& v, const json::Value& body) {
  json::Object p = model_payload(v);
  p.set("prompt", text_field(body, "prompt"));
  copy_if(body, "imageUrl", p, "image_url");
  copy_if(body, "refVideoUrl", p, "ref_video_url");
  copy_if(body, "sourceVideoUrl", p, "source_video_url");
  copy_if(body, "size", p, "size");
  copy_if(body, "duration", p, "duration");
  auto reply = post_json(c, v, "videos/generations", std::move(p));
  if (!reply) return reply;
  // Vendors place the address differently, so four places are tried in turn: videoUrl, video_url,
  // url, then url in the first entry of data. If none has it, the page gets an empty string.
  std::string url = text_field(*reply, "videoUrl");
  if (url.empty()) url = text_field(*reply, "video_url");
  if (url.empty()) url = text_field(*reply, "url");
  if (const json::Value* data = reply->get("data"); url.empty() && data && data->is_array() && !data->as_array().empty()) {
    url = text_field(data->as_array().front(), "url");
  }
  return single("videoUrl", url);
}

Result<json::Value, RouteError> tts(Context& c, const Vendor& v, const json::Value& body) {
  json::Object p = model_payload(v);
  p.set("input", text_field(body, "input"));
  std::string voice = text_field(body, "voice");
  // The vendor is always sent a voice; alloy stands in when the page names none.
  p.set("voice", voice.empty() ? std::string("alloy") : voice);
  std::string format = text_field(body, "responseFormat");
  if (!format.empty()) p.set("response_format", format);
  UpstreamRequest r = vendor_request(c, v, "audio/speech", json::to_text(json::Value(std::move(p))));
  r.accept = "*/*";
  // Uses send, not send_json, because a successful reply is raw audio. It is Base64-encoded below
  // so that it fits into the JSON answer.
  auto reply = send(c, v, r);
  if (!reply) return err(std::move(reply).error());
  std::string mime = reply->content_type;
  // A missing or generic type tells the page nothing, so it is derived from the requested format:
  // opus gives audio/ogg, and no format or an unlisted one gives audio/mpeg. A specific type from
  // the vendor is kept.
  if (mime.empty() || mime.starts_with("application/octet-stream")) {
    mime = format == "wav" ? "audio/wav" : format == "opus" ? "audio/ogg" : format == "flac" ? "audio/flac"
                                                                                              : "audio/mpeg";
  }
  json::Object out;
  out.set("audio_b64", base64_encode(reply->body));
  out.set("mime", mime);
  return json::Value(std::move(out));
}

// Builds one form part, ending in a line break so that the next delimiter starts on its own line.
// The caller joins the parts and adds the closing delimiter.
std::string multipart_part(std::string_view boundary, std::string_view name, std::string_view value,
                           std::string_view file_name = {}, std::string_view type = {}) {
  std::string part = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, name);
  if (!file_name.empty()) {
    std::string safe;
    // A quote or line break would end the quoted name or the header early, so each becomes an
    // underscore: a"b.wav is sent as a_b.wav.
    for (char ch : file_name) safe += (ch == '"' || ch == '\r' || ch == '\n') ? '_' : ch;
    part += fmt::format("; filename=\"{}\"", safe);
  }
  part += "\r\n";
  if (!type.empty()) part += fmt::format("Content-Type: {}\r\n", type);
  part += "\r\n";
  part.append(value);
  part += "\r\n";
  return part;
}

// Takes the audio from audioB64 or, only if that is empty, downloads it from audioUrl, then
// uploads it to the vendor as a multipart form.
Result<json::Value, RouteError> asr(Context& c, const Vendor& v, const json::Value& body) {
  std::string audio;
  if (std::string b64 = text_field(body, "audioB64"); !b64.empty()) {
    auto bytes = base64_decode(b64);
    if (!bytes) return err(RouteError{400, "audioB64 is not valid Base64"});
    audio = std::move(*bytes);
  } else if (std::string url = text_field(body, "audioUrl"); !url.empty()) {
    // Built by hand instead of with vendor_request, so that neither the vendor's key nor the
    // platform secret is attached to a request for the page's own address.
    UpstreamRequest get;
    get.method = "GET";
    get.url = url;
    get.accept = "*/*";
    auto fetched = fetch(get, c.config.timeouts, c.config.media_body_limit);
    if (!fetched) return err(transport_failure(v, fetched.error()));
    if (fetched->status < 200 || fetched->status > 299) {
      return err(RouteError{502, fmt::format("audioUrl answered HTTP {}", fetched->status)});
    }
    audio = std::move(fetched->body);
  } else {
    return err(RouteError{400, "audio 字节或 audioUrl 至少传一个"});
  }
  std::string file_name = text_field(body, "fileName");
  if (file_name.empty()) file_name = "audio";
  std::string mime = text_field(body, "mime");
  std::string boundary = "torva-" + std::to_string(std::hash<std::string>{}(file_name + std::to_string(audio.size())));
  std::string form = multipart_part(boundary, "file", audio, file_name, mime.empty() ? "application/octet-stream" : mime);
  form += multipart_part(boundary, "model", v.model);
  form += multipart_part(boundary, "response_format", "json");
  if (std::string lang = text_field(body, "language"); !lang.empty()) form += multipart_part(boundary, "language", lang);
  // The two trailing dashes mark the end of the whole form.
  form += fmt::format("--{}--\r\n", boundary);
  UpstreamRequest r = vendor_request(c, v, "audio/transcriptions", std::move(form));
  // Has to name the very boundary used in the body, or the vendor cannot split the parts.
  r.content_type = "multipart/form-data; boundary=" + boundary;
  auto reply = send(c, v, r);
  if (!reply) return err(std::move(reply).error());
  json::Object out;
  auto parsed = json::parse(reply->body);
  // Some replies are the bare transcript even though JSON was requested; anything that is not a
  // JSON object is taken as the text itself.
  out.set("text", redact_secrets(parsed && parsed->is_object() ? text_field(*parsed, "text") : reply->body, v.api_key));
  return json::Value(std::move(out));
}

// Goes by the lower-cased text after the last dot: scan.JPG gives image/jpeg. A name without a
// dot, or with an extension not listed, counts as PNG.
std::string mime_of_file(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  return "image/png";
}

// OCR through a vision chat model: the picture (or document) and a request
// to transcribe it.
Result<json::Value, RouteError> ocr(Context& c, const Vendor& v, const json::Value& body) {
  std::string image = text_field(body, "imageB64");
  std::string file = text_field(body, "fileB64");
  if (image.empty() && file.empty()) return err(RouteError{400, "imageB64 不能为空"});
  bool markdown = text_field(body, "outputFormat") == "markdown";
  std::string task = text_field(body, "task");
  std::string ask = markdown ? "Transcribe all text in this document exactly, as Markdown (keep headings, lists and "
                               "tables). Answer with the transcription only."
                             : "Transcribe all text in this image exactly. Answer with the text only.";
  // The plain "ocr" task adds nothing to the request, so only other tasks are mentioned to the
  // model.
  if (!task.empty() && task != "ocr") ask += " Task: " + task;
  json::Array parts;
  json::Object text_part;
  text_part.set("type", "text");
  text_part.set("text", ask);
  parts.emplace_back(std::move(text_part));
  json::Object media;
  if (!image.empty()) {
    // A complete data URL is passed through with its own type; bare Base64 is labelled as PNG.
    std::string url = image.starts_with("data:") ? image : "data:image/png;base64," + image;
    json::Object image_url;
    image_url.set("url", url);
    media.set("type", "image_url");
    media.set("image_url", std::move(image_url));
  } else {
    std::string name = text_field(body, "fileName");
    if (auto document = ocr::document_type(name)) {
      // Added to the parts directly, which leaves media empty; the check after this block then
      // adds no second, empty part.
      parts.push_back(ocr::file_part(name, *document, file));
    } else {
      json::Object image_url;
      image_url.set("url", "data:" + mime_of_file(name) + ";base64," + file);
      media.set("type", "image_url");
      media.set("image_url", std::move(image_url));
    }
  }
  if (!media.empty()) parts.emplace_back(std::move(media));
  json::Object message;
  message.set("role", "user");
  message.set("content", std::move(parts));
  json::Object chat_body;
  chat_body.set("messages", json::Array{json::Value(std::move(message))});
  // Temperature zero, since a transcription should vary as little as possible.
  chat_body.set("temperature", 0.0);
  // Null content from chat becomes an empty text below, so the page always gets a string.
  auto reply = chat(c, v, json::Value(std::move(chat_body)));
  if (!reply) return reply;
  const json::Value* content = reply->get("content");
  return single("text", content && content->is_string() ? content->as_string() : std::string());
}

// Music has no OpenAI-compatible route; a vendor that offers one answers
// under music/generations, any other answers its own refusal.
Result<json::Value, RouteError> music(Context& c, const json::Value& body) {
  auto v = vendor_of(body);
  if (!v) {
    // A request that names no vendor gets a message about music; with a vendor type present, the
    // vendor reader's own error says what is wrong.
    if (text_field(body, "vendorType").empty()) {
      return err(RouteError{400, "music generation needs a vendor: the request names no vendorType"});
    }
    return err(std::move(v).error());
  }
  json::Object p;
  p.set("model", v->model);
  p.set("prompt", text_field(body, "prompt"));
  for (std::string_view key : {"lyrics", "is_instrumental", "refer_voice", "refer_instrumental"}) {
    copy_if(body, key, p, key);
  }
  auto reply = post_json(c, *v, "music/generations", std::move(p));
  if (!reply) return reply;
  // Tries audioB64, audio_b64 and then b64_json in the first data entry; the result is an empty
  // string if none is there.
  std::string audio = text_field(*reply, "audioB64");
  if (audio.empty()) audio = text_field(*reply, "audio_b64");
  if (const json::Value* data = reply->get("data"); audio.empty() && data && data->is_array() && !data->as_array().empty()) {
    audio = text_field(data->as_array().front(), "b64_json");
  }
  json::Object out;
  out.set("audioB64", audio);
  return json::Value(std::move(out));
}

// ---- documents --------------------------------------------------------------

constexpr int64_t kDefaultContextWindow = 32768;

// Calls the native side by name and parses its text reply. Its errors get their status from
// native_failure_status, while a reply that does not parse is a 500, as the fault is not the
// vendor's.
Result<json::Value, RouteError> native_call(Context& c, std::string_view name, json::Object args) {
  auto r = c.native->call(name, json::Value(std::move(args)));
  if (!r) return err(RouteError{native_failure_status(r.error()), std::move(r).error()});
  auto parsed = json::parse(*r);
  if (!parsed) return err(RouteError{500, "native reply is not JSON"});
  return std::move(parsed).value();
}

// Best effort: the result of the call is ignored so that the caller still reports the original
// error. Without a job id there is nothing to mark.
void fail_job(Context& c, const std::string& job_id, const std::string& error) {
  if (job_id.empty()) return;
  json::Object args;
  args.set("jobId", job_id);
  args.set("error", error);
  (void)c.native->call("fail_summary_job", json::Value(std::move(args)));
}

// Runs in three steps: the native side prepares messages, the vendor's model writes the text, and
// the native side stores it. If the chat fails or gives no text, the prepared job is marked as
// failed before the error is returned.
Result<json::Value, RouteError> summarize(Context& c, const Vendor& v, const json::Value& body) {
  std::string ws = text_field(body, "workspaceId"), id = text_field(body, "resourceId");
  if (ws.empty()) return err(RouteError{400, "workspaceId 不能为空"});
  if (id.empty()) return err(RouteError{400, "resourceId 不能为空"});
  json::Object prepare;
  prepare.set("workspaceId", ws);
  prepare.set("resourceId", id);
  const json::Value* cw = body.get("contextWindow");
  // Only an integer from the page is accepted; a fraction, a string or nothing gives 32768.
  prepare.set("contextWindow", cw && cw->is_integer() ? *cw : json::Value(kDefaultContextWindow));
  if (const json::Value* force = body.get("force"); force && force->is_bool()) prepare.set("force", *force);
  auto prepared = native_call(c, "prepare_summary_input", std::move(prepare));
  if (!prepared) return prepared;
  // A cached summary ends the request here, with no vendor call and no job to close.
  if (const json::Value* cached = prepared->get("cached"); cached && cached->is_object()) return *cached;
  const json::Value* messages = prepared->get("messages");
  std::string hash = text_field(*prepared, "contentHash");
  std::string job = text_field(*prepared, "jobId");
  // Checked before the chat because finalize needs the hash: it is handed back unchanged along
  // with the text.
  if (!messages || hash.empty()) {
    return err(RouteError{500, "prepare_summary_input returned a non-cached result without messages or contentHash"});
  }
  json::Object chat_body;
  chat_body.set("messages", *messages);
  const json::Value* t = body.get("temperature");
  chat_body.set("temperature", t && t->is_number() ? *t : json::Value(0.3));
  const json::Value* m = body.get("maxTokens");
  // Named as the page names it, because chat_payload does the renaming to max_tokens.
  chat_body.set("maxTokens", m && m->is_number() ? *m : json::Value(600));
  auto reply = chat(c, v, json::Value(std::move(chat_body)));
  if (!reply) {
    fail_job(c, job, reply.error().message);
    return reply;
  }
  const json::Value* content = reply->get("content");
  std::string text = content && content->is_string() ? content->as_string() : std::string();
  // True for an empty text as well as one of blanks only; neither reaches the finalize step, so no
  // blank summary is stored.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    fail_job(c, job, "LLM 返回空 content");
    return err(RouteError{502, "summarize: LLM 返回空 content,拒绝入库"});
  }
  json::Object finalize;
  finalize.set("workspaceId", ws);
  finalize.set("resourceId", id);
  finalize.set("contentHash", hash);
  if (!job.empty()) finalize.set("jobId", job);
  finalize.set("model", v.model);
  finalize.set("llmContent", text);
  finalize.set("summaryKind", "file");
  return native_call(c, "finalize_summary_with_llm_output", std::move(finalize));
}

}  // namespace

// Six paths must match exactly; the import route is matched by its two ends because the workspace
// id stands between them, as in /api/workspaces/w1/resources/import.
bool is_media_route(const std::string& path) {
  return path == "/api/ai/asr" || path == "/api/ai/ocr" || path == "/api/ai/image-generate" ||
         path == "/api/ai/video-generate" || path == "/api/ai/chat" || path == "/api/ai/chat-stream" ||
         (path.starts_with("/api/workspaces/") && path.ends_with("/resources/import"));
}

// The handlers keep a reference to c, so it must outlive the server's use of them.
void add_ai_routes(http::Server& s, Context& c) {
  s.Post("/api/ai/models", [&c](const http::Request& req, http::Response& res) {
    // Listing models is the one route that passes false, since the page cannot name a model before
    // it has seen the list.
    with_vendor(c, req, res, false, [&](const Vendor& v, const json::Value&) { return list_models(c, v); });
  });
  s.Post("/api/ai/chat", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return chat(c, v, b); });
  });
  s.Post("/api/ai/chat-stream", [&c](const http::Request& req, http::Response& res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    // Handled before the vendor is read, so that music can give its own message when none is
    // named. The answer is plain JSON, not an event stream, although it shares this route.
    if (text_field(*body, "scene") == "music") {
      auto out = music(c, *body);
      if (!out) return reply_error(res, out.error());
      return reply_json(res, *out);
    }
    auto v = vendor_of(*body);
    if (!v) return reply_error(res, v.error());
    chat_stream(c, *v, *body, res);
  });
  s.Post("/api/ai/embeddings", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return embeddings(c, v, b); });
  });
  s.Post("/api/ai/image-generate", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return image_generate(c, v, b); });
  });
  s.Post("/api/ai/video-generate", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return video_generate(c, v, b); });
  });
  s.Post("/api/ai/tts", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return tts(c, v, b); });
  });
  s.Post("/api/ai/asr", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return asr(c, v, b); });
  });
  s.Post("/api/ai/ocr", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return ocr(c, v, b); });
  });
  s.Post("/api/ai/document/summarize", [&c](const http::Request& req, http::Response& res) {
    with_vendor(c, req, res, true, [&](const Vendor& v, const json::Value& b) { return summarize(c, v, b); });
  });
  s.Post("/api/ai/document/edit", [&c](const http::Request& req, http::Response& res) {
    // Needs no vendor, so it bypasses with_vendor and reads the body itself.
    auto body = json_body(c, req, res);
    if (!body) return;
    json::Object args;
    // Only these fields reach the native side, under the same names; missing or null ones are left
    // out.
    for (std::string_view key : {"workspaceId", "resourceId", "operation", "findText", "replaceText", "caseSensitive"}) {
      copy_if(*body, key, args, key);
    }
    auto out = native_call(c, "edit_office_document", std::move(args));
    if (!out) return reply_error(res, out.error());
    reply_json(res, *out);
  });
}

}  // namespace kw::backend
