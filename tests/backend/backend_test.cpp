// torva-backend end to end: the real program on a free port, a scripted
// fake vendor on loopback, and the page's requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "http/server.h"
#include "shell/host_test_support.h"
#include "support/backend_process.h"

namespace kw::backend {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::wait_for;

// body_with splices this into JSON text unescaped, so it must hold no quote, backslash or control
// character. TheKeyNeverReachesThePageHoweverTheVendorWritesIt spells the same key out again with
// its hyphens escaped, so the two must change together.
constexpr const char* kKey = "sk-test-9f8e7d6c5b4a39281706";
// The page of a serve host, named to the backend by the program that starts it.
constexpr const char* kServePage = "http://127.0.0.1:4173";
// The run's secret, which the program hands to the backend and its pages.
constexpr const char* kSecret = "5f0ebcebd6ccda3c61c2dda40eef868dc4ab06c4d6e5ebb32da9e5d5f008be9e";

// What the fake vendor saw of one request.
struct Seen {
  std::string method, path, authorization, content_type, body;
};

// A vendor on loopback whose answers the test scripts per path.
class FakeVendor {
 public:
  using Script = std::function<void(const http::Request&, http::Response&)>;

  // A single handler takes every GET and POST: it records the request, looks its path up among the
  // scripts and runs what it finds. The port is bound before the thread starts, so base() is valid
  // as soon as the constructor returns.
  FakeVendor() {
    auto record = [this](const http::Request& req, http::Response& res) {
      // The script is copied under the lock and run after it is released. Some scripts sleep for
      // seconds; run under the lock they would hold up on(), last(), count() and all other
      // requests, and on() may replace the stored script meanwhile.
      Script script;
      {
        std::lock_guard lock(mutex_);
        // Recorded before any reply is written, so a test that has its answer finds the request
        // that caused it in last().
        seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.body});
        // The lookup takes the exact path. base() ends in "/v1", so a request for models arrives
        // as "/v1/models" and that is the key a test must give to on().
        auto it = scripts_.find(req.path);
        if (it != scripts_.end()) script = it->second;
      }
      if (script) script(req, res);
      else res.status = 404, res.set_content(R"({"error":{"message":"no such route"}})", "application/json");
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.set_body_cap([](const http::Request&) { return http::kMediaBodyCap; });
    // Port 0 lets the system choose a free port, so parallel runs do not collide; bind hands back
    // the port it got.
    port_ = *server_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.run(); });
  }
  ~FakeVendor() {
    // The thread does nothing but run the server, so the stop has to come first: join would
    // otherwise wait for a loop that nobody ends.
    server_.stop();
    thread_.join();
  }

  // Replaces the path's earlier script and stays in force until replaced again. The vendor is
  // shared by the whole suite, so a test that depends on an answer must set it itself.
  void on(const std::string& path, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(s);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Gives a copy, since handler threads may grow the vector at any time; an empty Seen stands for
  // no request so far.
  Seen last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards scripts_ and seen_, which the test's thread and the server's handlers both use.
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
};

// A streamed reply that sends its pieces one by one with a pause between
// them, so that each reaches the backend as its own read; `close_early`
// drops the connection after the pieces instead of ending the body.
FakeVendor::Script streamed(std::vector<std::string> pieces, bool close_early = false) {
  // The pieces are captured by value because the script is stored and runs long after this
  // function has returned.
  return [pieces, close_early](const http::Request&, http::Response& res) {
    // The position is made anew for each request, so one script serves repeated and concurrent
    // requests, each from the first piece. It is shared because the provider is called many times
    // for one reply.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream", [pieces, next, close_early](size_t, http::DataSink& sink) {
      // Each call sends one piece and returns true to be called again; the call after the last
      // piece decides how the reply ends.
      if (*next < pieces.size()) {
        const std::string& p = pieces[(*next)++];
        sink.write(p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return true;
      }
      // Returning false without done() breaks the connection off, so the chunked body never gets
      // its end mark. done() ends it properly, which is still not the same as the protocol's own
      // [DONE] event.
      if (close_early) return false;
      sink.done();
      return true;
    });
  };
}

// One backend process and one fake vendor serve all tests of the suite, so workspaces, files,
// scripts and the log carry over from test to test. Tests that need other settings, such as a
// store limit or no secret, start a process of their own.
class Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    fs::create_directories(*dir_ / "data");
    // The upstream limit of 1500 ms has to stay between two figures used below: the scripts that
    // play a silent vendor sleep 4 s, and the slowest good stream takes about 900 ms in all. The
    // trace log is what NoApiKeyInTheBackendsOutput searches.
    process_ = new testing::BackendProcess(KW_TORVA_BACKEND_BIN, *dir_ / "stdout.txt", *dir_ / "stderr.txt",
                                           {{"TORVA_DATA_ROOT", (*dir_ / "data").string()},
                                            {"PORT", "0"},
                                            {"TORVA_UPSTREAM_TIMEOUT_MS", "1500"},
                                            {"TORVA_PAGE_ORIGINS", kServePage},
                                            {"TORVA_BACKEND_SECRET", kSecret},
                                            {"KW_LOG", "trace"}});
    port_ = process_->port();
    // Port 0 means the backend never announced one; its standard error then says why.
    ASSERT_NE(port_, 0) << read_text(*dir_ / "stderr.txt");
    vendor_ = new FakeVendor();
  }
  static void TearDownTestSuite() {
    // The folder goes last, because the process keeps its data and both output files in it.
    delete vendor_;
    delete process_;
    delete dir_;
  }

  // The program's page: every request carries the run's secret.
  static httplib::Client page() {
    httplib::Client c = stranger();
    // httplib adds default headers to each request of this client, also where a test passes
    // headers of its own. A refusal seen through page() is therefore never due to a missing
    // secret.
    c.set_default_headers({{"X-Torva-Secret", kSecret}});
    return c;
  }
  // Any other process on the machine: it can reach the port and write any
  // header, but does not know the secret.
  static httplib::Client stranger() {
    httplib::Client c("127.0.0.1", port_);
    // Well above the backend's 1500 ms limit for the vendor, so a test of a silent vendor sees the
    // backend's own answer and not a timeout of this client.
    c.set_read_timeout(20, 0);
    return c;
  }
  // This origin is not in TORVA_PAGE_ORIGINS, which names just kServePage: the backend admits it
  // without being told.
  static httplib::Headers own_origin() { return {{"Origin", "kestrel://localhost"}}; }

  // The vendor fields plus the route's own.
  static json::Value body_with(const std::string& extra_json, const std::string& type = "openai") {
    // extra_json is a run of members without braces: "input":["x"] gives
    // {...,"model":"m-1","input":["x"]}, and an empty text adds no comma. The parse result is
    // dereferenced at once, so the extra text must be well-formed.
    std::string text = R"({"vendorType":")" + type + R"(","baseUrl":")" + vendor_->base() +
                       R"(","apiKey":")" + kKey + R"(","model":"m-1")" + (extra_json.empty() ? "" : "," + extra_json) + "}";
    return *json::parse(text);
  }
  static httplib::Result post(const std::string& path, const json::Value& body) {
    return page().Post(("/api" + path).c_str(), own_origin(), json::to_text(body), "application/json");
  }
  static json::Value parsed(const httplib::Result& r) {
    // Reads r->body, so the caller must have checked that there is a reply. Text that does not
    // parse is recorded as a failure and gives a default value, which lets the test go on to its
    // other checks.
    auto v = json::parse(r->body);
    EXPECT_TRUE(v) << r->body;
    return v ? *v : json::Value();
  }
  // A file "只给自己看" in the workspace "personal", made by the program's
  // page; its id, or nothing when that failed.
  static std::string private_file(httplib::Client& c, const std::string& name) {
    // PUT carries the whole list of workspaces, so this also removes any other workspace an
    // earlier test left behind.
    auto put = c.Put("/api/workspaces", own_origin(), R"([{"id":"personal","name":"默认空间","type":"personal"}])",
                     "application/json");
    auto created = c.Post("/api/workspaces/personal/resources", own_origin(),
                          R"({"name":")" + name + R"(","type":"file","mimeType":"text/markdown"})", "application/json");
    // The ASSERT macros work only in functions that return void, so a failure is recorded here and
    // the empty id tells the caller, which has to check it before building paths from it.
    EXPECT_TRUE(put && created && created->status == 200) << (created ? created->body : "no answer");
    if (!put || !created || created->status != 200) return "";
    std::string id = parsed(created).get("id")->as_string();
    auto wrote = c.Put(("/api/workspaces/personal/resources/" + id + "/content").c_str(), own_origin(),
                       R"({"content":"只给自己看"})", "application/json");
    EXPECT_TRUE(wrote && wrote->status == 200);
    return id;
  }
  // Takes the backend's form, a text under "error". An answer in the vendor's form, with an object
  // there, gives an empty string, so passing the vendor's body through unchanged would fail the
  // comparisons.
  static std::string error_of(const httplib::Result& r) {
    auto v = parsed(r);
    const json::Value* e = v.get("error");
    return e && e->is_string() ? e->as_string() : "";
  }

  // Static because SetUpTestSuite is, and pointers so that the process and the vendor live from
  // suite start to suite end rather than for the length of the program.
  static inline test::ScratchDir* dir_ = nullptr;
  static inline testing::BackendProcess* process_ = nullptr;
  static inline int port_ = 0;
  static inline FakeVendor* vendor_ = nullptr;
};

// ---- vendor routes with JSON replies ---------------------------------------

TEST_F(Backend, ChatAsksTheVendorAndAnswersThePageFields) {
  // The vendor answers with a tool call and a null content, the case where a reply has no text.
  // The page must receive that null as it is, beside reasoning_content and tool_calls lifted out
  // of choices[0].message.
  vendor_->on("/v1/chat/completions", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":null,"reasoning_content":"因为",)"
                    R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}}],)"
                    R"("usage":{"prompt_tokens":3,"completion_tokens":4}})",
                    "application/json");
  });
  auto r = post("/ai/chat", body_with(R"("messages":[{"role":"user","content":"hi"}],"temperature":0.2,"maxTokens":50,)"
                                      R"("tools":[{"type":"function","function":{"name":"f"}}])"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "kestrel://localhost");
  auto reply = parsed(r);
  EXPECT_TRUE(reply.get("content")->is_null());
  EXPECT_EQ(reply.get("reasoning_content")->as_string(), "因为");
  EXPECT_EQ(reply.get("tool_calls")->as_array().size(), 1u);

  Seen s = vendor_->last();
  // The base URL already ends in "/v1", so the backend has to append just "/chat/completions".
  EXPECT_EQ(s.path, "/v1/chat/completions");
  EXPECT_EQ(s.authorization, std::string("Bearer ") + kKey);
  auto sent = *json::parse(s.body);
  EXPECT_EQ(sent.get("model")->as_string(), "m-1");
  // The page writes maxTokens and the vendor reads max_tokens; the rename happens in the backend.
  EXPECT_EQ(sent.get("max_tokens")->as_int(), 50);
  EXPECT_EQ(sent.get("tools")->as_array().size(), 1u);
  // get gives a null pointer for a member that is not there: the plain chat leaves "stream" out
  // instead of sending false.
  EXPECT_EQ(sent.get("stream"), nullptr);
}

TEST_F(Backend, OtherRoutesReshapeTheVendorsReplies) {
  vendor_->on("/v1/models", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"a"},{"id":"b"}]})", "application/json");
  });
  vendor_->on("/v1/embeddings", [](const http::Request&, http::Response& res) {
    // The vectors come in reverse, index 1 before index 0, while the page expects [[1.0],[2.0]]. A
    // backend that kept the order of arrival would pair each text with the wrong vector.
    res.set_content(R"({"data":[{"index":1,"embedding":[2.0]},{"index":0,"embedding":[1.0]}]})", "application/json");
  });
  vendor_->on("/v1/images/generations", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"data":[{"url":"http://img/1.png"}]})", "application/json");
  });
  vendor_->on("/v1/audio/speech", [](const http::Request&, http::Response& res) {
    // Three letters and two control bytes. In base64 "ID3" becomes SUQz and the bytes 1 and 2
    // become AQI=, which is the audio_b64 expected below.
    res.set_content(std::string("ID3\x01\x02", 5), "audio/mpeg");
  });
  vendor_->on("/v1/audio/transcriptions", [](const http::Request& req, http::Response& res) {
    // The page sends base64 in JSON, the vendor wants a multipart form with the decoded bytes:
    // UklGRmRhdGE= is "RIFFdata". A wrong form is answered with another text, so the comparison
    // fails and shows what went wrong.
    bool ok = req.has_file("file") && req.get_file_value("file").content == "RIFFdata" &&
              req.get_file_value("model").content == "m-1";
    res.set_content(ok ? R"({"text":"听到了"})" : R"({"text":"wrong form"})", "application/json");
  });

  struct Case {
    // The type comes last and has a default, so a row names it only where it tests another vendor
    // type.
    const char* route;
    std::string extra;
    const char* vendor_path;
    std::string expected;  // the reply's JSON text
    std::string type = "openai";
  };
  const std::vector<Case> cases = {
      {"/ai/models", "", "/v1/models", R"({"models":[{"id":"a"},{"id":"b"}]})"},
      // The hosted vendor speaks the same protocol under the platform's base.
      {"/ai/models", "", "/v1/models", R"({"models":[{"id":"a"},{"id":"b"}]})", "kestrelwin-platform"},
      {"/ai/models", "", "/v1/models", R"({"models":[{"id":"a"},{"id":"b"}]})", "ollama"},
      {"/ai/embeddings", R"("input":["x","y"])", "/v1/embeddings", R"({"vectors":[[1.0],[2.0]]})"},
      {"/ai/image-generate", R"("prompt":"cat","n":1)", "/v1/images/generations",
       R"({"images":[{"url":"http://img/1.png"}]})"},
      {"/ai/tts", R"("input":"你好")", "/v1/audio/speech", R"({"audio_b64":"SUQzAQI=","mime":"audio/mpeg"})"},
      {"/ai/asr", R"("audioB64":"UklGRmRhdGE=","fileName":"a.wav","mime":"audio/wav")", "/v1/audio/transcriptions",
       R"({"text":"听到了"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.route, body_with(c.extra, c.type));
    ASSERT_TRUE(r) << c.route;
    EXPECT_EQ(r->status, 200) << c.route << " " << r->body;
    // Both sides pass through the same parser and writer, so spacing in the expected text does not
    // count.
    EXPECT_EQ(json::to_text(parsed(r)), json::to_text(*json::parse(c.expected))) << c.route;
    EXPECT_EQ(vendor_->last().path, c.vendor_path) << c.route;
    EXPECT_EQ(vendor_->last().authorization, std::string("Bearer ") + kKey) << c.route;
  }
}

// The page names no type for the picture. The eight bytes it sends are the PNG signature, and the
// vendor must receive them inside a data URL that says image/png.
TEST_F(Backend, OcrSendsThePictureToAVisionChat) {
  vendor_->on("/v1/chat/completions", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"choices":[{"message":{"content":"# 标题"}}]})", "application/json");
  });
  auto r = post("/ai/ocr", body_with(R"("imageB64":"iVBORw0KGgo=","outputFormat":"markdown")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_text(parsed(r)), R"({"text":"# 标题"})");
  EXPECT_NE(vendor_->last().body.find("data:image/png;base64,iVBORw0KGgo="), std::string::npos);
}

// All four documents carry the same bytes, so the type the vendor sees can only come from the file
// name. The upper-case .XLSX shows that the case of the extension does not matter.
TEST_F(Backend, OcrHandsADocumentToTheVendorAsAFileOfItsOwnType) {
  vendor_->on("/v1/chat/completions", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"choices":[{"message":{"content":"# 合同"}}]})", "application/json");
  });
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"合同.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"报表.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"扫描.pdf", "application/pdf"},
      {"公文.ofd", "application/ofd"},
  };
  for (const Case& c : cases) {
    auto r = post("/ai/ocr", body_with(std::string(R"("fileB64":"UEsDBA==","outputFormat":"markdown","fileName":")") +
                                           c.name + "\""));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(json::to_text(parsed(r)), R"({"text":"# 合同"})") << c.name;
    auto sent = json::parse(vendor_->last().body);
    ASSERT_TRUE(sent) << c.name;
    // The document is the second part of the first message's content, as a "file" part with the
    // name and a data URL. Changing the order of the parts in the backend breaks this check.
    const json::Value& part = sent->get("messages")->as_array().at(0).get("content")->as_array().at(1);
    EXPECT_EQ(part.get("type")->as_string(), "file") << c.name;
    ASSERT_NE(part.get("file"), nullptr) << c.name;
    EXPECT_EQ(part.get("file")->get("filename")->as_string(), c.name);
    EXPECT_EQ(part.get("file")->get("file_data")->as_string(), std::string("data:") + c.type + ";base64,UEsDBA==");
  }
}

// The vendor's failure reaches the page under the same status, with its message after "vendor HTTP
// <status>: ". A body that is not JSON is quoted as text, as the 503 row shows. The vendor picks
// its answer by the model name.
TEST_F(Backend, VendorFailuresKeepTheirStatusAndMessage) {
  vendor_->on("/v1/chat/completions", [](const http::Request& req, http::Response& res) {
    auto b = *json::parse(req.body);
    std::string model = b.get("model")->as_string();
    if (model == "m-401") {
      res.status = 401;
      // The 401 repeats the key, as vendors do for a wrong one; the expected error has *** in its
      // place.
      res.set_content(std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + "\"}}",
                      "application/json");
    } else if (model == "m-429") {
      res.status = 429;
      res.set_content(R"({"error":{"message":"Too Many Requests"}})", "application/json");
    } else {
      res.status = 503;
      res.set_content("<html>503 Service Unavailable</html>", "text/html");
    }
  });
  struct Case {
    const char* model;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"m-401", 401, "vendor HTTP 401: Incorrect API key provided: ***"},
      {"m-429", 429, "vendor HTTP 429: Too Many Requests"},
      {"m-503", 503, "vendor HTTP 503: <html>503 Service Unavailable</html>"},
  };
  for (const auto& c : cases) {
    // The streaming route has to answer in the same way: the vendor refused before any piece was
    // sent, so the page gets a plain status and error instead of a 200 with an event inside.
    for (const char* route : {"/ai/chat", "/ai/chat-stream"}) {
      auto body = body_with(std::string(R"("messages":[{"role":"user","content":"x"}])"));
      // Overwrites the "m-1" that body_with put there, which selects the script's branch.
      body.as_object().set("model", c.model);
      auto r = post(route, body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << route << " " << c.model;
      EXPECT_EQ(error_of(r), c.error) << route << " " << c.model;
    }
  }
}

// Two refusals, both 400: a type the backend does not know, and types it knows but does not
// support. The text has to name the type so that the page can show which vendor setting is at
// fault.
TEST_F(Backend, VendorTypesOutsideTheProtocolAreRefusedByName) {
  struct Case {
    const char* type;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"kestrelwin-free", "unknown vendorType: kestrelwin-free"},
      {"anthropic", "vendorType anthropic is not supported"},
      {"google", "vendorType google is not supported"},
  };
  for (const auto& c : cases) {
    auto r = post("/ai/chat", body_with(R"("messages":[])", c.type));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(error_of(r).find(c.error_part), std::string::npos) << error_of(r);
  }
}

TEST_F(Backend, AVendorThatNeverAnswersTimesOut) {
  vendor_->on("/v1/embeddings", [](const http::Request&, http::Response& res) {
    // Longer than the backend's limit of 1500 ms, so the 504 is sent while the vendor is still
    // asleep.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    res.set_content("{}", "application/json");
  });
  auto r = post("/ai/embeddings", body_with(R"("input":["x"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_NE(error_of(r).find("timed out"), std::string::npos) << r->body;
}

// ---- the stream -------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> page_events(const std::string& stream) {
  // Splits the reply at blank lines into pairs of type and data. An event without its closing
  // blank line is left out, as are events that do not begin with "data: " or do not parse. Each
  // remaining event must have both members.
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (true) {
    size_t end = stream.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string event = stream.substr(at, end - at);
    // Steps over the two line feeds, so the next search begins at the next event and not at the
    // same blank line.
    at = end + 2;
    if (!event.starts_with("data: ")) continue;
    auto v = json::parse(event.substr(6));
    if (!v) continue;
    const json::Value* d = v->get("data");
    // Text is kept as it is and anything else becomes JSON text: {"type":"done","data":null} gives
    // the pair done and "null".
    out.emplace_back(v->get("type")->as_string(), d->is_string() ? d->as_string() : json::to_text(*d));
  }
  return out;
}

TEST_F(Backend, ChatStreamTranslatesPiecesCutAnywhere) {
  // "你" is cut between its bytes; an SSE line is cut inside "data:".
  std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n";
  // The character takes three bytes in UTF-8. Its position plus one falls after the first of them,
  // so neither piece is valid UTF-8 by itself.
  size_t cut = first.find("你") + 1;
  // Further cuts: the blank line after the first event is divided between two pieces, one event
  // ends in CRLF pairs, and [DONE] arrives as "[DO" and "NE]". A reader that treats each network
  // read as a whole event, or decodes each read alone, fails here.
  vendor_->on("/v1/chat/completions",
              streamed({"da", "ta: {\"choices\":[{\"delta\":{\"reasoning_content\":\"嗯\"}}]}\n", "\n" + first.substr(0, cut),
                        first.substr(cut) +
                            "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t1\",\"function\":"
                            "{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n",
                        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
                        "\"\\\"猫\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\r\n\r\ndata: [DO",
                        "NE]\n\n"}));
  auto r = page().Post(
      "/api/ai/chat-stream", httplib::Headers{{"Origin", kServePage}, {"Accept", "text/event-stream"}},
      json::to_text(body_with(R"("messages":[{"role":"user","content":"x"}])")), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  // The tool call comes in two fragments with the same index, whose arguments {"q": and "猫"} join
  // to {"q":"猫"}. The page gets one event with the finished call, and with a "type" that the
  // vendor's fragments never stated.
  auto events = page_events(r->body);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"reasoning", "嗯"},
      {"content", "你好"},
      {"tool_calls", R"([{"function":{"arguments":"{\"q\":\"猫\"}","name":"search"},"id":"t1","type":"function"}])"},
      {"done", "null"}};
  EXPECT_EQ(events, expected) << r->body;
  auto sent = *json::parse(vendor_->last().body);
  EXPECT_TRUE(sent.get("stream")->as_bool());
}

TEST_F(Backend, ChatStreamArrivesPieceByPiece) {
  vendor_->on("/v1/chat/completions", [](const http::Request&, http::Response& res) {
    // Counts the pieces of one reply: "0", "1" and "2" are sent with 300 ms after each, and the
    // fourth call sends [DONE] and ends the body.
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [n](size_t, http::DataSink& sink) {
      if (*n == 3) {
        std::string end = "data: [DONE]\n\n";
        sink.write(end.data(), end.size());
        sink.done();
        return true;
      }
      std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string((*n)++) + "\"}}]}\n\n";
      sink.write(piece.data(), piece.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return true;
    });
  });
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  httplib::Client c = page();
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/ai/chat-stream";
  req.body = json::to_text(body_with(R"("messages":[{"role":"user","content":"x"}])"));
  req.set_header("Content-Type", "application/json");
  // The request is built by hand because the time of each read is needed. With a receiver set,
  // httplib hands over the data as it arrives instead of collecting it into the reply's body.
  req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
    arrivals.push_back(std::chrono::steady_clock::now());
    return true;
  };
  auto r = c.send(req);
  ASSERT_TRUE(r);
  ASSERT_GE(arrivals.size(), 3u);
  // Not held back until the end: the first piece came well before the last.
  EXPECT_GE(arrivals.back() - arrivals.front(), std::chrono::milliseconds(500));
}

// Once the vendor has answered 200 the status can no longer report a failure, so the last event
// has to. A stream that stops without [DONE] ends in "terminated", whether its body was closed
// properly, was cut off or just went quiet.
TEST_F(Backend, ChatStreamEndsWithTerminatedWhenTheVendorStops) {
  struct Case {
    const char* name;
    FakeVendor::Script script;
    std::string last_type;
  };
  const std::vector<Case> cases = {
      {"body ends without done", streamed({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}),
       "terminated"},
      {"connection dropped", streamed({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, true),
       "terminated"},
      {"vendor goes silent", [](const http::Request&, http::Response& res) {
         res.set_chunked_content_provider("text/event-stream", [](size_t, http::DataSink& sink) {
           std::string p = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
           sink.write(p.data(), p.size());
           // One piece arrives and then nothing for 4 s, so the time limit must also apply after a
           // stream has begun.
           std::this_thread::sleep_for(std::chrono::seconds(4));
           return false;
         });
       }, "terminated"},
      {"error chunk", streamed({"data: {\"error\":{\"message\":\"content_filter triggered\"}}\n\n"}), "error"},
      {"whole JSON reply instead of a stream", [](const http::Request&, http::Response& res) {
         // Some vendors ignore "stream":true and answer with one JSON reply. The backend turns it
         // into the events of a stream, here content, tool_calls and done, so the page needs no
         // second way of reading.
         res.set_content(R"({"choices":[{"message":{"content":"整段","tool_calls":[{"id":"c9","type":"function",)"
                         R"("function":{"name":"f","arguments":"{}"}}]}}]})",
                         "application/json");
       }, "done"},
  };
  for (const auto& c : cases) {
    vendor_->on("/v1/chat/completions", c.script);
    auto r = post("/ai/chat-stream", body_with(R"("messages":[{"role":"user","content":"x"}])"));
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->status, 200) << c.name;
    auto events = page_events(r->body);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().first, c.last_type) << c.name << ": " << r->body;
    if (std::string(c.name) == "whole JSON reply instead of a stream") {
      ASSERT_EQ(events.size(), 3u) << r->body;
      EXPECT_EQ(events[0], std::make_pair(std::string("content"), std::string("整段")));
      EXPECT_EQ(events[1].first, "tool_calls");
    }
    if (std::string(c.name) == "vendor goes silent") {
      // Silence is told apart from a dropped connection by the text of the event, since both have
      // the type "terminated".
      EXPECT_NE(events.back().second.find("timed out"), std::string::npos) << r->body;
    }
  }
}

// However the vendor writes the key (plainly, with JSON escapes, across the
// clip of a long error, in an error inside a stream that began with 200),
// no piece of it reaches the page.
TEST_F(Backend, TheKeyNeverReachesThePageHoweverTheVendorWritesIt) {
  const std::string key = kKey;
  const std::string escaped = "sk\\u002dtest\\u002d9f8e7d6c5b4a39281706";
  // The inner function copies the status, body and type, because the vendor keeps it after this
  // call is over.
  auto failing = [](int status, std::string body, std::string type = "application/json") {
    return [=](const http::Request&, http::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  };
  // The 2,000-byte clip falls ten characters into the key.
  auto across_clip = [&](std::string_view prefix) { return std::string(2000 - prefix.size() - 10, 'x') + key; };
  struct Row {
    const char* name;
    const char* route;
    FakeVendor::Script script;
  };
  // The filler is sized by the backend's own prefix. "vendor HTTP 400: " has 17 characters, so
  // 1973 letters follow, the key begins at 1990 and a clip at 2000 would leave its first ten.
  // Clipping before masking would let that piece through. A changed prefix or clip length needs
  // new figures here.
  const std::vector<Row> rows = {
      {"plain key in a failure", "/ai/chat", failing(401, R"({"error":{"message":"bad key )" + key + "\"}}")},
      {"escaped key in a failure", "/ai/chat", failing(400, R"({"error":{"message":"bad key )" + escaped + "\"}}")},
      {"escaped key in a streamed failure", "/ai/chat-stream",
       failing(400, R"({"error":{"message":"bad key )" + escaped + "\"}}")},
      {"key across the clip", "/ai/chat",
       failing(400, R"({"error":{"message":")" + across_clip("vendor HTTP 400: ") + "\"}}")},
      {"key across the clip of a reply that is not JSON", "/ai/chat",
       failing(200, across_clip("vendor reply is not JSON: "), "text/plain")},
      {"plain key in an error after 200", "/ai/chat-stream",
       streamed({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
                 "data: {\"error\":{\"message\":\"bad key " + key + "\"}}\n\n"})},
      {"escaped key in an error after 200", "/ai/chat-stream",
       streamed({"data: {\"error\":{\"message\":\"bad key " + escaped + "\"}}\n\n"})},
  };
  for (const Row& row : rows) {
    vendor_->on("/v1/chat/completions", row.script);
    auto r = post(row.route, body_with(R"("messages":[{"role":"user","content":"x"}])"));
    ASSERT_TRUE(r) << row.name;
    // Looks for parts and not for the whole key: its first ten characters, which a clip would
    // leave; the first twelve of the escaped form, up to the end of "test"; and its last ten.
    for (const std::string& piece : {key.substr(0, 10), escaped.substr(0, 12), key.substr(key.size() - 10)}) {
      EXPECT_EQ(r->body.find(piece), std::string::npos) << row.name << ": " << piece << " in " << r->body;
    }
    // In a stream that began with 200 the message is the data of the last event, otherwise it is
    // the "error" text. Finding *** there shows that the message did arrive and was masked, not
    // merely dropped.
    std::string shown = r->status == 200 && std::string_view(row.route).ends_with("stream")
                            ? page_events(r->body).back().second
                            : error_of(r);
    EXPECT_NE(shown.find("***"), std::string::npos) << row.name << ": " << r->body;
  }
}

// Twenty streams at once, each with a client of its own. If the backend mixed up state between
// streams or ran out of workers, some would lack their final done event.
TEST_F(Backend, ConcurrentStreamsRunSideBySide) {
  vendor_->on("/v1/chat/completions",
              streamed({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", "data: [DONE]\n\n"}));
  std::atomic<int> done{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = post("/ai/chat-stream", body_with(R"("messages":[{"role":"user","content":"x"}])"));
      if (r && r->status == 200 && page_events(r->body).back().first == "done") {
        ++done;
        return;
      }
      // Failures are gathered under the mutex and printed together after the joins, so one run
      // shows every stream that failed. After the joins no thread writes to the vector, and it is
      // read without the lock.
      std::lock_guard lock(mutex);
      failures.push_back(r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 20) << ::testing::PrintToString(failures) << read_text(*dir_ / "stderr.txt");
}

// ---- origins, sizes, secrets -------------------------------------------------

TEST_F(Backend, OnlyTheApplicationsOwnOriginsAreAdmitted) {
  struct Case {
    const char* origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"kestrel://localhost", 200}, {kServePage, 200}, {"http://localhost:9", 403},
      {"http://localhost:8888", 403}, {"http://127.0.0.1:4174", 403}, {"http://localhost:4173", 403},
      {"https://evil.example", 403}, {"http://127.0.0.1.evil.example", 403}, {"null", 403},
      {"http://localhost:80@evil.example", 403},
  };
  for (const auto& c : cases) {
    auto r = page().Get("/api/workspaces", httplib::Headers{{"Origin", c.origin}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.origin;
    if (c.status == 200) {
      // The reply names the origin that asked and not a wildcard, so the browser opens it to that
      // page only.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.origin);
    } else {
      // Without this header a browser keeps the reply from the page that asked.
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.origin;
    }
  }
  auto preflight = page().Options("/api/ai/chat", httplib::Headers{{"Origin", "kestrel://localhost"},
                                                                   {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  // No Origin this time, and a correct secret: just the Host is foreign. This is how a request
  // looks when an outside name resolves to the loopback address, and it must be refused as well.
  auto foreign_host = page().Get("/api/workspaces", httplib::Headers{{"Host", "attacker.example"}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
}

// Any process on the machine reaches the port and can write any Origin: no
// route answers, runs or changes anything without the run's secret, however
// the request presents itself.
TEST_F(Backend, EveryRouteRefusesARequestWithoutTheRunsSecret) {
  // This client holds the secret and serves as the observer: it makes the file, takes the state
  // before the refused requests and compares it after them.
  auto c = page();
  const std::string id = private_file(c, "账目.md");
  ASSERT_FALSE(id.empty());
  const std::string resource = "/api/workspaces/personal/resources/" + id;
  auto listing = [&] { return c.Get("/api/workspaces")->body; };
  const std::string before = listing();
  const size_t vendor_calls = vendor_->count();

  // Carries the fields of several routes at once and full vendor data, so that a refusal cannot be
  // put down to an incomplete request.
  const std::string vendor = json::to_text(body_with(R"("messages":[{"role":"user","content":"hi"}],"input":"x",)"
                                                     R"("prompt":"x","text":"x","audio":"eA==","image":"eA==")"));
  struct Route {
    std::string method, path, body;
  };
  std::vector<Route> routes;
  // These are sent with a working vendor address, so a route that checked the secret too late
  // would raise the vendor's request count.
  for (const char* ai : {"models", "chat", "chat-stream", "embeddings", "image-generate", "video-generate", "tts", "asr",
                         "ocr", "document/summarize", "document/edit"}) {
    routes.push_back({"POST", std::string("/api/ai/") + ai, vendor});
  }
  routes.insert(routes.end(), {
      {"GET", "/api/workspaces", ""},
      {"PUT", "/api/workspaces", R"([{"id":"stranger","name":"x","type":"personal"}])"},
      {"GET", "/api/workspaces/personal/resources/children", ""},
      {"GET", "/api/workspaces/personal/resources/search?query=x", ""},
      {"GET", "/api/workspaces/personal/folders/overview?path=", ""},
      {"POST", "/api/workspaces/personal/resources/import", ""},
      {"POST", "/api/workspaces/personal/resources/suggestions", "{}"},
      {"POST", "/api/workspaces/personal/resources", R"({"name":"x.md","type":"file"})"},
      {"GET", resource + "/preview", ""},
      {"GET", resource + "/file", ""},
      {"GET", resource + "/content", ""},
      {"PUT", resource + "/content", R"({"content":"changed"})"},
      {"PATCH", resource, R"({"name":"renamed.md"})"},
      {"DELETE", resource, ""},
      {"POST", "/api/resources/" + id + "/move", R"({"targetWorkspaceId":"personal"})"},
      {"POST", "/api/resources/" + id + "/deep-copy", R"({"targetWorkspaceId":"personal"})"},
      {"GET", "/api/no-such-route", ""},
      {"OPTIONS", "/api/workspaces", ""},
  });
  struct Presentation {
    const char* name;
    httplib::Headers headers;
  };
  // The secret has 64 characters. The rows with 63 and 65 catch a comparison that accepts a prefix
  // in either direction, and the row of 64 zeros one that looks at the length alone.
  const std::string secret(kSecret);
  const std::vector<Presentation> presentations = {
      {"no Origin, no secret", {}},
      {"the window's Origin, forged", {{"Origin", "kestrel://localhost"}}},
      {"the serve page's Origin, forged", {{"Origin", kServePage}}},
      {"a wrong secret", {{"Origin", "kestrel://localhost"}, {"X-Torva-Secret", std::string(64, '0')}}},
      {"the secret cut short", {{"X-Torva-Secret", secret.substr(0, 63)}}},
      {"the secret with more after it", {{"X-Torva-Secret", secret + "0"}}},
      {"the secret in another header", {{"Authorization", "Bearer " + secret}}},
  };
  auto other = stranger();
  for (const auto& p : presentations) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(p.name) + ": " + r.method + " " + r.path);
      httplib::Request req;
      req.method = r.method;
      req.path = r.path;
      // Replaces all headers, so it has to come before the content type is set, which would
      // otherwise be lost.
      req.headers = p.headers;
      if (!r.body.empty()) {
        req.body = r.body;
        req.set_header("Content-Type", "application/json");
      }
      auto reply = other.send(req);
      ASSERT_TRUE(reply);
      // The same 401 comes for a path that does not exist, so the check stands before routing and
      // the answer does not tell which paths there are.
      EXPECT_EQ(reply->status, 401) << reply->body;
      EXPECT_NE(error_of(reply).find("lacks the run's secret"), std::string::npos) << reply->body;
    }
  }
  // The right secret in the address is refused too; it counts in its own header alone.
  auto query_secret = other.Get(("/api/workspaces?secret=" + secret).c_str());
  ASSERT_TRUE(query_secret);
  EXPECT_EQ(query_secret->status, 401);

  // The routes above included a rename, a delete, an import and a new workspace list, so an
  // unchanged listing and file text show that none of them ran before being refused.
  EXPECT_EQ(listing(), before);
  auto content = c.Get((resource + "/content").c_str());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->body, R"({"content":"只给自己看"})");
  EXPECT_EQ(vendor_->count(), vendor_calls) << "a vendor was called without the secret";
  // A browser's preflight carries no secret of its own: it is answered for
  // the program's pages alone, and says which header to send.
  auto preflight = other.Options("/api/workspaces", httplib::Headers{{"Origin", "kestrel://localhost"},
                                                                     {"Access-Control-Request-Method", "PUT"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("X-Torva-Secret"), std::string::npos);
  EXPECT_TRUE(preflight->body.empty());
}

// The program always hands over a secret; a backend started without one
// refuses to run rather than answer everyone.
TEST_F(Backend, WithoutASecretTheBackendDoesNotStart) {
  // A folder and process of its own, because the suite's backend was started with a secret. The
  // short wait of 100 ms suits a process that is expected never to announce a port.
  test::ScratchDir own;
  fs::create_directories(own / "data");
  testing::BackendProcess open(KW_TORVA_BACKEND_BIN, own / "stdout.txt", own / "stderr.txt",
                               {{"TORVA_DATA_ROOT", (own / "data").string()}, {"PORT", "0"}},
                               std::chrono::milliseconds(100));
  // Polled, because the constructor may return before the process has written its message.
  EXPECT_TRUE(wait_for([&] {
    return read_text(own / "stderr.txt").find("torva-backend: TORVA_BACKEND_SECRET is not set") != std::string::npos;
  })) << read_text(own / "stderr.txt");
  EXPECT_EQ(open.port(), 0);
}

// The files stored through the backend are bounded in total: an upload, a
// text write or a copy that would pass the bound is refused with the
// figures, and what is there stays.
TEST_F(Backend, StoredFilesAreBoundedInTotal) {
  // A process of its own, so that the limit of 100000 bytes does not bind the other tests. The
  // refusals below rest on the first file's 60000 bytes still being there.
  test::ScratchDir own;
  fs::create_directories(own / "data");
  testing::BackendProcess bounded(KW_TORVA_BACKEND_BIN, own / "stdout.txt", own / "stderr.txt",
                                  {{"TORVA_DATA_ROOT", (own / "data").string()},
                                   {"PORT", "0"},
                                   {"TORVA_BACKEND_SECRET", kSecret},
                                   {"TORVA_STORE_LIMIT", "100000"}});
  ASSERT_NE(bounded.port(), 0) << read_text(own / "stderr.txt");
  httplib::Client c("127.0.0.1", bounded.port());
  c.set_default_headers({{"X-Torva-Secret", kSecret}});
  c.set_read_timeout(20, 0);
  ASSERT_TRUE(c.Put("/api/workspaces", R"([{"id":"personal","name":"默认空间","type":"personal"}])", "application/json"));
  auto upload = [&](const std::string& name, size_t size) {
    return c.Post("/api/workspaces/personal/resources/import",
                  httplib::MultipartFormDataItems{{"files", std::string(size, 'x'), name, "text/plain"}});
  };
  auto first = upload("a.txt", 60000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string id = parsed(first).as_array()[0].get("id")->as_string();

  // 60000 held and 50000 more make 110000, over the limit of 100000. The message states all three
  // figures, so changing a size here means changing the text below.
  auto second = upload("b.txt", 50000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 413);
  EXPECT_EQ(error_of(second),
            "the browser-mode store is full: its files hold 60000 bytes, this request would add 50000 and it takes at "
            "most 100000; delete files to make room");
  // A deep copy adds the file's size again, 60000 and 60000, although the request itself carries
  // hardly any bytes.
  auto copy = c.Post(("/api/resources/" + id + "/deep-copy").c_str(), R"({"targetWorkspaceId":"personal"})",
                     "application/json");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->status, 413) << copy->body;
  auto created = c.Post("/api/workspaces/personal/resources", R"({"name":"c.md","type":"file"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const std::string text_id = parsed(created).get("id")->as_string();
  // The empty c.md could be created, since it adds nothing; its text would bring the total to
  // 105000.
  auto wrote = c.Put(("/api/workspaces/personal/resources/" + text_id + "/content").c_str(),
                     R"({"content":")" + std::string(45000, 'y') + R"("})", "application/json");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->status, 413) << wrote->body;
  auto children = c.Get("/api/workspaces/personal/resources/children?limit=50");
  ASSERT_TRUE(children);
  // Just a.txt and c.md: the refused upload and the refused copy left no row behind.
  EXPECT_EQ(parsed(children).get("items")->as_array().size(), 2u) << children->body;

  // Room is made by deleting.
  ASSERT_EQ(c.Delete(("/api/workspaces/personal/resources/" + id).c_str())->status, 204);
  // The upload that was refused before now fits, because deleting a.txt gave back its 60000 bytes
  // and the refused text never counted.
  auto after = upload("b.txt", 50000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
}

// Another program's page on this machine (a dev server, a notebook) can
// neither read nor change the person's files, preflighted or not; the
// program's own pages can.
TEST_F(Backend, AnotherLocalPageCanNeitherReadNorChangeFiles) {
  // This client sends the secret, so the refusals below come from the foreign origin alone, even
  // for a page that had somehow got hold of it.
  auto c = page();
  const std::string id = private_file(c, "私人.md");
  ASSERT_FALSE(id.empty());
  const std::string resource = "/api/workspaces/personal/resources/" + id;
  const httplib::Headers foreign{{"Origin", "http://localhost:8888"}};
  auto preflight = c.Options(resource.c_str(), httplib::Headers{{"Origin", "http://localhost:8888"},
                                                                {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 403);
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
  // The read is refused on its own account and not just its preflight, since a browser sends some
  // requests without asking first.
  auto read = c.Get((resource + "/content").c_str(), foreign);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 403);
  auto deleted = c.Delete(resource.c_str(), foreign);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 403);
  // Asked without an Origin, as the observer: the refused delete must not have run before the 403
  // was written.
  auto still = c.Get((resource + "/content").c_str());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200) << "the file is gone: " << still->body;

  const httplib::Headers serve_page{{"Origin", kServePage}};
  auto read_own = c.Get((resource + "/content").c_str(), serve_page);
  ASSERT_TRUE(read_own);
  EXPECT_EQ(read_own->status, 200);
  EXPECT_EQ(read_own->get_header_value("Access-Control-Allow-Origin"), kServePage);
  auto deleted_own = c.Delete(resource.c_str(), serve_page);
  ASSERT_TRUE(deleted_own);
  EXPECT_EQ(deleted_own->status, 204);
}

// Sends only a request's head announcing `length` body bytes and answers
// the status line the backend sends back before any body.
std::string status_line_for_announced_body(int port, const std::string& path, size_t length) {
  // A plain socket, because httplib would send a body to match the length. Here none follows, so a
  // backend that waited for it before deciding would never answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  // The secret is included so that the length is what gets the request refused; without it the
  // answer would be the 401.
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "X-Torva-Secret: " + std::string(kSecret) + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n";
  (void)!::write(fd, head.data(), head.size());
  char buffer[512] = {0};
  // One read is enough for the status line, which comes first. An error or a closed connection
  // gives an empty text, which matches no expected line.
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  std::string reply(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(Backend, BodiesAreCappedPerRoute) {
  // 5u << 20 is 5 MiB or 5242880 bytes, too much for the models route; the asr route is asked with
  // 65 MiB. The upload of 5 MiB to asr further down shows that the two routes have different caps.
  EXPECT_EQ(status_line_for_announced_body(port_, "/api/ai/models", 5u << 20), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(status_line_for_announced_body(port_, "/api/ai/asr", 65u << 20), "HTTP/1.1 413 Payload Too Large");
  std::string five_mib(5u << 20, 'a');
  // Sent in chunks, without a length: measured once read.
  auto chunked = page().Post(
      "/api/ai/models",
      [&five_mib](size_t offset, httplib::DataSink& sink) {
        // Called with the number of bytes sent so far: 80 pieces of 65536 bytes make up the 5 MiB,
        // and the next call ends the body.
        if (offset < five_mib.size()) return sink.write(five_mib.data() + offset, std::min<size_t>(65536, five_mib.size() - offset));
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  auto media_route = page().Post("/api/ai/asr", "{\"x\":\"" + five_mib + "\"}", "application/json");
  ASSERT_TRUE(media_route);
  EXPECT_EQ(media_route->status, 400);  // read whole, then refused for naming no vendor
}

// ---- browser-mode routes -----------------------------------------------------

TEST_F(Backend, BrowserModeRoutesRoundTripThroughTheProfile) {
  // Follows one profile from its workspaces through files, import, preview and listing to
  // deletion. The steps build on each other: the ids come from earlier replies and the counts
  // assume that the first PUT replaced the whole list.
  auto c = page();
  auto put = c.Put("/api/workspaces", own_origin(),
                   R"([{"id":"personal","name":"默认空间","type":"personal","icon":"📂","children":[]},)"
                   R"({"id":"workspace-1700000000000","name":"项目","type":"personal","icon":"folder"}])",
                   "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  auto list = c.Get("/api/workspaces");
  auto ws = parsed(list);
  // Exactly two, though earlier tests share this backend: what the pushed list does not name is
  // gone, and the order is that of the list.
  ASSERT_EQ(ws.as_array().size(), 2u) << list->body;
  EXPECT_EQ(ws.as_array()[1].get("name")->as_string(), "项目");

  auto created = c.Post("/api/workspaces/personal/resources", own_origin(),
                        R"({"workspaceId":"personal","parentId":null,"name":"笔记.md","type":"file","mimeType":"text/markdown"})",
                        "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  std::string id = parsed(created).get("id")->as_string();

  auto wrote = c.Put(("/api/workspaces/personal/resources/" + id + "/content").c_str(), own_origin(),
                     R"({"content":"# 你好\n正文"})", "application/json");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->status, 200) << wrote->body;
  auto read = c.Get(("/api/workspaces/personal/resources/" + id + "/content").c_str());
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_text(parsed(read)), R"({"content":"# 你好\n正文"})");

  // Files and paths are paired by their order in the form. The first goes to docs/a.txt and the
  // second to the top level, so the reply has two top nodes although the folder was never sent as
  // such.
  httplib::MultipartFormDataItems form = {
      {"files", "alpha", "a.txt", "text/plain"},
      {"relativePaths", "docs/a.txt", "", ""},
      {"files", "beta", "b.txt", "text/plain"},
      {"relativePaths", "b.txt", "", ""},
  };
  auto imported = c.Post("/api/workspaces/personal/resources/import", own_origin(), form);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  auto nodes = parsed(imported);
  ASSERT_EQ(nodes.as_array().size(), 2u) << imported->body;  // the folder "docs" and b.txt

  // The explicit length covers the 8 bytes of the PNG signature, the 8 characters of "-picture"
  // and the literal's closing zero byte, so the comparison of the served file also covers a zero
  // byte.
  std::string png("\x89PNG\r\n\x1a\n-picture", 17);
  auto picture = c.Post("/api/workspaces/personal/resources/import", own_origin(),
                        httplib::MultipartFormDataItems{{"files", png, "p.png", "image/png"}});
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->status, 200) << picture->body;
  std::string picture_id = parsed(picture).as_array()[0].get("id")->as_string();
  auto preview = c.Get(("/api/workspaces/personal/resources/" + picture_id + "/preview").c_str());
  ASSERT_TRUE(preview);
  auto preview_of = parsed(preview);
  ASSERT_EQ(preview_of.get("previewKind")->as_string(), "image") << preview->body;
  // A page in a browser cannot open a path on disk, so it is given a URL on the backend's own port
  // and no path at all.
  EXPECT_EQ(preview_of.get("previewPath"), nullptr);
  std::string url = preview_of.get("previewUrl")->as_string();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/api/")) << url;
  // The client is already bound to the host and port, so just the part from "/api/" on is
  // requested.
  auto bytes = c.Get(url.substr(url.find("/api/")).c_str());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, png);
  // A picture keeps its type for the page's previews, and runs nothing opened alone.
  EXPECT_EQ(bytes->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(bytes->get_header_value("Content-Security-Policy"), "sandbox");

  auto children = c.Get("/api/workspaces/personal/resources/children?limit=50");
  ASSERT_TRUE(children);
  auto page_of = parsed(children);
  std::set<std::string> names;
  for (const auto& n : page_of.get("items")->as_array()) names.insert(n.get("name")->as_string());
  EXPECT_TRUE(names.count("笔记.md") && names.count("docs") && names.count("b.txt") && names.count("p.png"))
      << children->body;
  // The files lie under the data root that the test set, so the run does not touch a real profile.
  EXPECT_TRUE(fs::exists(*dir_ / "data" / "profiles" / "user-browser" / "workspaces" / "personal"));

  auto deleted = c.Delete(("/api/workspaces/personal/resources/" + id).c_str(), own_origin());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  auto gone = c.Get(("/api/workspaces/personal/resources/" + id + "/content").c_str());
  ASSERT_TRUE(gone);
  EXPECT_GE(gone->status, 400);
  EXPECT_FALSE(error_of(gone).empty());

  // Removing a workspace: the page pushes the list without it.
  auto shorter = c.Put("/api/workspaces", own_origin(), R"([{"id":"personal","name":"默认空间","type":"personal"}])",
                       "application/json");
  ASSERT_TRUE(shorter);
  EXPECT_EQ(parsed(shorter).as_array().size(), 1u) << shorter->body;
  // An empty list would take away the last workspace. It is refused and the list stays as it was,
  // unlike the shorter list before it, which is accepted.
  auto empty = c.Put("/api/workspaces", own_origin(), "[]", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(parsed(c.Get("/api/workspaces")).as_array().size(), 1u);
}

// The page sends just the ids of workspace and file. The backend reads the text, asks the vendor
// and shapes the answer, so the test checks both ends: the vendor saw the sentence from the file,
// and the page got the vendor's words as summaryText.
TEST_F(Backend, DocumentSummaryRunsPrepareVendorFinalize) {
  auto c = page();
  auto put = c.Put("/api/workspaces", own_origin(), R"([{"id":"personal","name":"默认空间","type":"personal"}])",
                   "application/json");
  ASSERT_TRUE(put);
  auto created = c.Post("/api/workspaces/personal/resources", own_origin(),
                        R"({"name":"报告.md","type":"file","mimeType":"text/markdown"})", "application/json");
  ASSERT_EQ(created->status, 200) << created->body;
  std::string id = parsed(created).get("id")->as_string();
  c.Put(("/api/workspaces/personal/resources/" + id + "/content").c_str(), own_origin(),
        R"({"content":"# 季度报告\n收入增长了百分之十。"})", "application/json");
  vendor_->on("/v1/chat/completions", [](const http::Request&, http::Response& res) {
    res.set_content(R"({"choices":[{"message":{"content":"报告说收入增长。"}}]})", "application/json");
  });
  auto r = post("/ai/document/summarize", body_with(R"("workspaceId":"personal","resourceId":")" + id + R"(")"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto summary = parsed(r);
  EXPECT_EQ(summary.get("summaryText")->as_string(), "报告说收入增长。") << r->body;
  auto sent = vendor_->last().body;
  EXPECT_NE(sent.find("收入增长了百分之十"), std::string::npos);
}

// No vendor fields are sent, since the edit needs no vendor. An edit that cannot be done is a 200
// with a reason; a missing file is a 404. No file r1 is made here, so the operation and the search
// text are judged before the file is looked up.
TEST_F(Backend, DocumentEditRunsTheNativeOfficeEdit) {
  struct Case {
    std::string body;
    int status;
    std::string part;  // of the reply
  };
  const std::vector<Case> cases = {
      {R"({"workspaceId":"personal","resourceId":"r1","operation":"batch","commands":[]})", 200,
       R"("reason":"unsupported_operation")"},
      {R"({"workspaceId":"personal","resourceId":"r1","operation":"find_replace","findText":""})", 200,
       R"("reason":"invalid_find")"},
      {R"({"workspaceId":"personal","resourceId":"no-such","operation":"find_replace","findText":"a"})", 404,
       "no-such"},
  };
  for (const auto& c : cases) {
    auto r = page().Post("/api/ai/document/edit", own_origin(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body << " " << r->body;
    // Searches the raw reply, so a part with a member name has to match the writer's spacing,
    // without a blank after the colon.
    EXPECT_NE(r->body.find(c.part), std::string::npos) << r->body;
  }
}

// TORVA_PARENT_PID names process 1, while it is this test that starts the backend, so the named
// parent is not the real one. The backend must notice this and end without ever announcing a port.
TEST(BackendStart, EndsWhenTheProgramThatStartedItIsGone) {
  test::ScratchDir dir;
  testing::BackendProcess orphan(KW_TORVA_BACKEND_BIN, dir / "out.txt", dir / "err.txt",
                                 {{"TORVA_DATA_ROOT", (dir / "data").string()},
                                  {"PORT", "0"},
                                  {"TORVA_BACKEND_SECRET", kSecret},
                                  {"TORVA_PARENT_PID", "1"}},
                                 std::chrono::seconds(3));
  EXPECT_EQ(orphan.port(), 0);
  EXPECT_TRUE(wait_for([&] { return test::process_gone(orphan.pid()); }));
}

TEST_F(Backend, NoApiKeyInTheBackendsOutput) {
  vendor_->on("/v1/chat/completions", [](const http::Request& req, http::Response& res) {
    // One script serves both routes: a streaming request succeeds, and a plain one fails with a
    // message that repeats the key, which is a likely way for it to get into a log.
    if (req.body.find("\"stream\":true") != std::string::npos) {
      res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"k\"}}]}\n\ndata: [DONE]\n\n", "text/event-stream");
      return;
    }
    res.status = 401;
    res.set_content(std::string(R"({"error":{"message":"bad key )") + kKey + "\"}}", "application/json");
  });
  // The replies are ignored, as just the log matters. The four calls take different ways through
  // the backend: a vendor failure, a good stream, a route without messages and a type refused by
  // name.
  post("/ai/chat", body_with(R"("messages":[{"role":"user","content":"x"}])"));
  post("/ai/chat-stream", body_with(R"("messages":[{"role":"user","content":"x"}])"));
  post("/ai/models", body_with(""));
  post("/ai/chat", body_with(R"("messages":[])", "no-such-type"));
  std::string out = read_text(*dir_ / "stdout.txt") + read_text(*dir_ / "stderr.txt");
  // An empty log would pass the search for the key without proving anything, so the test first
  // makes sure that requests were logged. The files hold the output of the whole suite up to this
  // point.
  EXPECT_NE(out.find("POST /api/ai/chat"), std::string::npos) << "the log is on";
  EXPECT_EQ(out.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kw::backend
