// Version checks against the releases folder, installer downloads, and the
// install and error reports.
//
// Releases folder: one "<channel>.json" per channel {"version", "file",
// "size", "sha256", "releaseNotes"?, "decision"?, "minVersion"?,
// "platform"?}; "<channel>-internal.json" serves devices tagged "internal".
// A build is offered when its version is newer than the device's; it is
// forced when the device runs a version below `minVersion` or `decision` is
// "force". The file is served from the same folder.
//
// With --test-hooks a release may also name "stallAfter": N, and its
// download then sends N bytes and nothing more until the server stops, as a
// connection that stalls does.
//
// Reports are stored with every text cut to a fixed size, and only the
// newest kReportsKept of each kind are kept.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <iterator>
#include <memory>

#include "common/log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server.h"

namespace kw::platform_server {

namespace {

constexpr const char* kLogTarget = "kestrelwin_platform::release";
constexpr int64_t kReportsKept = 10000;

std::optional<std::vector<int64_t>> parse_version(std::string_view v) {
  if (v.starts_with("v") || v.starts_with("V")) v.remove_prefix(1);
  // What follows "-" or "+" has no part in the comparison: 1.3.0-beta and 1.3.0 are equal.
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> parts;
  size_t start = 0;
  // The end itself is still visited, so that "1." and an empty text yield an empty part and are
  // refused.
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Nine digits at most keep std::stoll within range, so it cannot throw here.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    parts.push_back(std::stoll(std::string(part)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

// Applied to the name in a release and to the name in a download request before either is joined
// to the releases folder: without separators and without ".." it names an entry of the folder
// itself. The length 3 is given so that the zero byte counts among the refused characters.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The channel becomes part of a file name, so neither dots nor separators are allowed; capital
// letters are refused as well.
bool plain_channel(std::string_view c) {
  return !c.empty() && c.size() <= 32 &&
         c.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
}

// A missing file is an ordinary case and stays silent, while one that is not a JSON object is
// logged. The caller gets nothing either way and goes on to its next choice.
std::optional<json::Object> read_release(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    log::error(kLogTarget, "{} is not a JSON object", file.string());
    return std::nullopt;
  }
  return std::move(parsed->as_object());
}

// Works byte by byte, so each byte of a UTF-8 character gets its own escape: "a b.exe" becomes
// "a%20b.exe". The unsigned type keeps bytes above 127 valid for std::isalnum and two digits wide.
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// `latest` is given only when a usable release was found and the device is not behind it;
// otherwise the member is missing from the answer.
json::Value no_update(const std::optional<std::string>& latest) {
  json::Object o;
  o.set("hasUpdate", false);
  if (latest) o.set("latestVersion", *latest);
  return json::Value(std::move(o));
}

ApiResult<json::Value> version_check(Server& server, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto platform = need_text(*body, "platform", 64);
  auto current = need_text(*body, "currentVersion", 64);
  auto device = need_text(*body, "deviceId", 128);
  auto channel = opt_text(*body, "channel", 64);
  // Reports the first member that failed, in the order listed, once all have been read.
  for (auto* r : {&platform, &current, &device}) {
    if (!*r) return err(r->error());
  }
  if (!channel) return err(channel.error());
  const json::Value* tags = body->find("tags");
  if (tags && !tags->is_null() && !tags->is_array()) return err(bad_request("参数 tags 应为文本数组"));
  bool internal = false;
  if (tags && tags->is_array()) {
    for (const json::Value& t : tags->as_array()) {
      if (!t.is_string()) return err(bad_request("参数 tags 应为文本数组"));
      internal = internal || t.as_string() == "internal";
    }
  }
  auto running = parse_version(*current);
  if (!running) return err(bad_request("currentVersion 格式不正确"));
  // A missing channel and an empty one both mean "stable".
  std::string name = channel->value_or("stable").empty() ? "stable" : channel->value_or("stable");
  if (!plain_channel(name)) return err(bad_request("channel 格式不正确"));
  if (!server.options().releases_dir) return no_update(std::nullopt);
  const auto& dir = *server.options().releases_dir;
  std::optional<json::Object> release;
  // An internal device falls back to the public release when its own file is missing or
  // unreadable, so a channel need not have both.
  if (internal) release = read_release(dir / (name + "-internal.json"));
  if (!release) release = read_release(dir / (name + ".json"));
  if (!release) return no_update(std::nullopt);

  const json::Value* version = release->find("version");
  const json::Value* file = release->find("file");
  const json::Value* size = release->find("size");
  const json::Value* sha = release->find("sha256");
  auto offered = version && version->is_string() ? parse_version(version->as_string()) : std::nullopt;
  if (!offered || !file || !file->is_string() || !plain_file_name(file->as_string()) || !size || !size->is_integer() ||
      !sha || !sha->is_string()) {
    log::error(kLogTarget, "release of channel {} lacks version, file, size or sha256", name);
    // An incomplete release is a matter for the log. The device just hears that there is no
    // update, and its check does not fail.
    return no_update(std::nullopt);
  }
  const json::Value* only_for = release->find("platform");
  if (only_for && only_for->is_string() && only_for->as_string() != *platform) return no_update(std::nullopt);
  // Strictly newer is required, so an equal or older release is never offered; its version is
  // still reported.
  if (!(*running < *offered)) return no_update(version->as_string());
  // Checked before the offer, so that a device is not sent to a download that would answer 404.
  if (!std::filesystem::is_regular_file(dir / file->as_string())) {
    log::error(kLogTarget, "installer {} of channel {} is missing", file->as_string(), name);
    return no_update(std::nullopt);
  }
  const json::Value* min_version = release->find("minVersion");
  // A `minVersion` that does not parse sets no lower limit.
  auto minimum = min_version && min_version->is_string() ? parse_version(min_version->as_string()) : std::nullopt;
  const json::Value* decision = release->find("decision");
  std::string chosen = decision && decision->is_string() ? decision->as_string() : "recommend";
  // The lower limit overrides the release's own decision: a device on 1.2 with a minimum of 1.3 is
  // forced even when the file says "recommend".
  if (minimum && *running < *minimum) chosen = "force";

  json::Object o;
  o.set("hasUpdate", true);
  o.set("latestVersion", version->as_string());
  std::string download_url = server.origin() + "/api/v1/version/download/" + url_encode(file->as_string());
  const json::Value* stall_after = release->find("stallAfter");
  // Passed on as a query parameter, because download does not read the release file; it honours
  // the parameter under the same option.
  if (server.options().test_hooks && stall_after && stall_after->is_integer()) {
    download_url += "?stallAfter=" + json::to_text(*stall_after);
  }
  o.set("downloadUrl", download_url);
  // Size and checksum are copied from the release file and not computed, so a replaced installer
  // needs both updated there.
  o.set("fileSize", *size);
  o.set("fileSha256", sha->as_string());
  o.set("installerKind", file->as_string().ends_with(".msi") ? "msi" : "exe");
  if (const json::Value* notes = release->find("releaseNotes"); notes && notes->is_string()) o.set("releaseNotes", *notes);
  o.set("decision", chosen);
  o.set("isForce", chosen == "force");
  return json::Value(std::move(o));
}

void download(Server& server, const http::Request& req, http::Response& res) {
  std::string name = req.matches[1];
  if (!server.options().releases_dir || !plain_file_name(name) ||
      !std::filesystem::is_regular_file(*server.options().releases_dir / name)) {
    return reply_error(res, ApiError{404, "安装包不存在", 404});
  }
  auto path = *server.options().releases_dir / name;
  // With an error code file_size does not throw when the file vanishes after the test above; the
  // failure is answered together with that of opening it.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // Shared with the provider, which reads from the stream after this handler has returned.
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (ec || !*in) return reply_error(res, ApiError{404, "安装包不存在", 404});
  // The largest value means no stall: no offset reaches it, and it does not shorten a read.
  size_t sent_before_stall = SIZE_MAX;
  if (server.options().test_hooks && req.has_param("stallAfter")) {
    sent_before_stall = static_cast<size_t>(std::strtoull(req.get_param_value("stallAfter").c_str(), nullptr, 10));
  }
  res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                           [in, sent_before_stall](size_t offset, size_t length, http::DataSink& sink) {
                             // With stallAfter 100000 the calls send 65536 and then 34464 bytes,
                             // and the next one waits here until the connection is gone. This test
                             // also keeps the subtraction below from wrapping.
                             if (offset >= sent_before_stall) {
                               while (sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               return false;
                             }
                             length = std::min(length, sent_before_stall - offset);
                             char buffer[64 * 1024];
                             // The provider is called again for each further part and is told
                             // where to go on, so the position is set anew every time.
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                             auto got = in->gcount();
                             // Nothing read, as when the file has become shorter than announced,
                             // ends the transfer with false.
                             return got > 0 && sink.write(buffer, static_cast<size_t>(got));
                           });
}

// A text member cut to `cap` bytes at a character boundary; numbers are
// kept as their text (error codes arrive as either).
std::optional<std::string> capped(const json::Object& body, std::string_view key, size_t cap) {
  const json::Value* v = body.find(key);
  if (!v || v->is_null()) return std::nullopt;
  // Any value that is not text is kept as its JSON, objects and lists included.
  std::string text = v->is_string() ? v->as_string() : json::to_text(*v);
  if (text.size() <= cap) return text;
  // Steps back while the first byte to be dropped continues a UTF-8 character. With a cap of 4,
  // "abc€" has such a byte at position 4, so the cut moves to 3 and "abc" remains.
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

ApiResult<json::Value> store_report(Server& server, const char* table, const std::vector<const char*>& columns,
                                    std::vector<sqlite::Param> values) {
  std::string names = "received_at", marks = "?1";
  // The time of receipt is ?1, so the columns begin at ?2 and `values` must come in the order of
  // `columns`. Two columns give "?1, ?2, ?3".
  for (size_t i = 0; i < columns.size(); ++i) {
    names += std::string(", ") + columns[i];
    marks += fmt::format(", ?{}", i + 2);
  }
  values.insert(values.begin(), now_seconds());
  // Held over all three steps, so that no other report slips in between the insert and the reading
  // of its row id.
  auto [lock, db] = server.store().lock();
  // Table and column names are this file's constants; values are bound.
  if (auto done = db.execute(fmt::format("INSERT INTO {}({}) VALUES ({})", table, names, marks), values); !done) {
    return err(internal_error(done.error()));
  }
  int64_t id = db.last_insert_rowid();
  // After id 10005 the rows up to 5 go and 10000 ids remain. While ids are still below the limit
  // the bound is not positive and matches no row.
  if (auto done = db.execute(fmt::format("DELETE FROM {} WHERE id <= ?1", table), {id - kReportsKept}); !done) {
    return err(internal_error(done.error()));
  }
  json::Object o;
  o.set("id", id);
  return json::Value(std::move(o));
}

// Maps a member of the report's JSON to its table column; `cap` is the most bytes of text that are
// stored.
struct Column {
  const char* key;
  const char* column;
  size_t cap;
};

ApiResult<json::Value> report(Server& server, const http::Request& req, const char* table,
                              const std::vector<Column>& columns, std::vector<const char*> required) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  // Required members must be text, whereas the others may be of any type, since capped turns them
  // into text.
  for (const char* key : required) {
    const json::Value* v = body->find(key);
    if (!v || v->is_null()) return err(bad_request(fmt::format("缺少参数 {}", key)));
    if (!v->is_string()) return err(bad_request(fmt::format("参数 {} 应为文本", key)));
  }
  std::vector<const char*> names;
  std::vector<std::string> texts;
  // `values` receives views into these strings. The reservation covers one text per column, so no
  // push moves the earlier ones, and `texts` has to live until store_report is done.
  texts.reserve(columns.size());
  std::vector<sqlite::Param> values;
  for (const Column& c : columns) {
    names.push_back(c.column);
    auto text = capped(*body, c.key, c.cap);
    if (text) {
      texts.push_back(std::move(*text));
      values.push_back(std::string_view(texts.back()));
    } else {
      // A missing member still takes its place as NULL; leaving it out would shift the values
      // after it to the wrong columns.
      values.push_back(sqlite::Null{});
    }
  }
  return store_report(server, table, names, std::move(values));
}

}  // namespace

void register_release_routes(Server& server) {
  Server* s = &server;
  server.post("/api/v1/version/check", [s](const http::Request& req) { return version_check(*s, req); });
  // Registered on the HTTP server directly, because the download writes its own response while the
  // other routes return a JSON result.
  server.http().Get(R"(/api/v1/version/download/([^/]+))",
                    [s](const http::Request& req, http::Response& res) { download(*s, req, res); });
  // Each entry names the body's member, the table's column and the cap in bytes; the closing list
  // names the members a report must have.
  server.post("/api/v1/version/install-report", [s](const http::Request& req) {
    return report(*s, req, "install_reports",
                  {{"deviceId", "device_id", 128}, {"platform", "platform", 64}, {"fromVer", "from_ver", 64},
                   {"toVer", "to_ver", 64}, {"result", "result", 32}, {"errorMsg", "error_msg", 4096},
                   {"errorCode", "error_code", 64}, {"installerLog", "installer_log", 102400},
                   {"wrapperLog", "wrapper_log", 20480}, {"appVersion", "app_version", 64}},
                  {"result"});
  });
  server.post("/api/v1/client/error-report", [s](const http::Request& req) {
    return report(*s, req, "error_reports",
                  {{"deviceId", "device_id", 128}, {"appVersion", "app_version", 64}, {"platform", "platform", 64},
                   {"category", "category", 128}, {"errorCode", "error_code", 128}, {"message", "message", 8192},
                   {"stack", "stack", 49152}, {"contextJson", "context_json", 32768},
                   {"occurredAt", "occurred_at", 64}, {"llmAnalysis", "llm_analysis", 8192}},
                  {"category", "message"});
  });
}

}  // namespace kw::platform_server
