/*
 * Finds the DocWright program, runs it on a document and turns its output into results or errors.
 * The document's path, search text and batch commands reach it through temporary input files,
 * which live as ToolInput objects until the run is over. Every run goes through run_docwright,
 * which reports only a failure to start or finish; the callers judge the exit code and parse the
 * JSON reply. Query and batch report errors by kind, while create and close know only run
 * failures.
 */
#include "commands/office/docwright.h"

#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "common/time.h"
#include "common/uuid.h"
#include "common/unicode_text.h"
#include "json/writer.h"
#include "platform/data_dir.h"
#include "platform/exclusive_temp.h"
#include "platform/process.h"

namespace kw::office {

namespace {

// Read as text only when it is valid Unicode; anything else counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> local_app_data() {
  if (auto v = env_text("LOCALAPPDATA")) return fs::path(*v);
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming;
}

// DocWright's culture data must be on, whatever the user's environment says.
const std::map<std::string, std::string>& run_environment() {
  static const std::map<std::string, std::string> env{{"DOTNET_SYSTEM_GLOBALIZATION_INVARIANT", "0"}};
  return env;
}

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

// The first n characters (Unicode scalar values) of valid UTF-8.
std::string first_chars(std::string_view text, size_t n) {
  // Counts the bytes that start a character and stops at start number n + 1, so no character is
  // split. For "éa" and n = 1 the loop passes both bytes of "é" and stops at "a". Shorter text
  // comes back whole.
  size_t count = 0, end = 0;
  for (; end < text.size(); ++end) {
    bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_char && count++ == n) break;
  }
  return std::string(text.substr(0, end));
}

// Document text handed to the tool in a file of the user's alone (see
// invariant 2), removed when the run is over.
class ToolInput {
 public:
  // Time and UUID keep the names of parallel runs apart. On success the returned object owns the
  // file and removes it when destroyed.
  static Result<ToolInput, DocWrightError> write(std::string_view kind, std::string_view extension,
                                                 std::string_view text) {
    auto path = platform::system_temp_dir() /
                fmt::format("docwright-{}-{}-{}{}", kind, std::max<int64_t>(0, unix_nanos(SystemTime::clock::now())),
                            new_uuid_v4(), extension);
    if (auto written = platform::write_new_private_file(path, text); !written) {
      return err(DocWrightError{"tmp_write_error", fmt::format("{}: {}", path.string(), written.error())});
    }
    return ToolInput(std::move(path));
  }
  // Leaves the source with an empty path, so that only the new owner removes the file. A plain
  // path move would not promise an empty source.
  ToolInput(ToolInput&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ToolInput& operator=(ToolInput&&) = delete;
  // A failed removal is ignored, as a destructor must not throw.
  ~ToolInput() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ToolInput(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

DocWrightError run_error(RunFailure&& f) { return {f.timed_out ? "timeout" : "spawn_error", std::move(f.text)}; }

// The document's path names its workspace and the document: it reaches the
// tool through an input file as well (--file-from in place of <file>).
Result<ToolInput, DocWrightError> document_input(const fs::path& file) {
  return ToolInput::write("file", ".txt", file.string());
}

// `verb` on the document named by `named`, then `rest`.
std::vector<std::string> document_args(std::string verb, const ToolInput& named, std::vector<std::string> rest) {
  // The input file must outlive the run, because only its path is passed on. The order is verb,
  // --file-from, that path, then the rest.
  std::vector<std::string> args{std::move(verb), "--file-from", named.path().string()};
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

// A run on one document, for the runs whose callers know only run failures.
Result<DocWrightOutput, RunFailure> run_on_document(const DocWright& dw, std::string verb, const fs::path& file) {
  auto named = document_input(file);
  // These callers know no other error type, so a failed input file is reported as a run that did
  // not start.
  if (!named) return err(RunFailure{false, "spawn docwright failed: " + named.error().detail});
  return run_docwright(dw, document_args(std::move(verb), *named, {}));
}

}  // namespace

// The first existing candidate wins: the environment variable, the local application data folder,
// then the folder of this program. A DOCWRIGHT_BIN that names nothing on disk does not end the
// search.
std::optional<fs::path> locate_docwright_binary() {
  if (auto bin = env_text("DOCWRIGHT_BIN"); bin && entry_exists(*bin)) return fs::path(*bin);
  if (auto base = local_app_data()) {
    auto p = *base / "DocWright" / "docwright";
    if (entry_exists(p)) return p;
  }
  if (auto dir = platform::executable_dir()) {
    auto p = *dir / "docwright";
    if (entry_exists(p)) return p;
  }
  return std::nullopt;
}

// A nonzero exit code is not a failure here; it comes back in the output for the caller to check.
// The timed_out flag is kept, since run_error picks the error kind by it.
Result<DocWrightOutput, RunFailure> run_docwright(const DocWright& dw, const std::vector<std::string>& args) {
  auto run = platform::run_captured(dw.exe, args, run_environment(), dw.timeout);
  if (!run) {
    auto& f = run.error();
    if (f.timed_out) return err(RunFailure{true, "docwright did not finish: " + f.text});
    return err(RunFailure{false, "spawn docwright failed: " + f.text});
  }
  // Both streams are made valid UTF-8, as they go on into the JSON parser and error texts.
  return DocWrightOutput{lossy_utf8(run->out), run->exit_code,
                         lossy_utf8(run->err)};
}

// Best effort: the outcome of the run is dropped, and the caller learns nothing of a failure.
void docwright_close(const DocWright& dw, const fs::path& file) { (void)run_on_document(dw, "close", file); }

std::string query_selector(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // Case does not matter, so "A.XLSX" is searched by cell; a file without extension is searched by
  // paragraph. Validity is tested before the text is lowered.
  return is_valid_utf8(ext) && lower_full(ext) == "xlsx" ? "cell" : "paragraph";
}

// The list under data wins over the top-level one, even when it is empty. Hits without a path are
// skipped, and text is preferred to value: an empty text with value "5" gives "5", and a hit with
// neither is left out.
std::vector<Hit> hits_of(const QueryResponse& reply) {
  const std::vector<QueryHit>* list = nullptr;
  if (reply.data) list = &reply.data->results;
  else if (reply.results) list = &*reply.results;
  std::vector<Hit> hits;
  if (!list) return hits;
  for (const auto& h : *list) {
    if (!h.path || h.path->empty()) continue;
    if (h.text && !h.text->empty()) hits.push_back({*h.path, *h.text});
    else if (h.value && !h.value->empty()) hits.push_back({*h.path, *h.value});
  }
  return hits;
}

Result<std::vector<Hit>, DocWrightError> docwright_query(const DocWright& dw, const fs::path& file,
                                                         const std::string& find_text) {
  std::string selector = query_selector(file);
  auto named = document_input(file);
  if (!named) return err(std::move(named).error());
  auto input = ToolInput::write("find", ".txt", find_text);
  if (!input) return err(std::move(input).error());
  auto out = run_docwright(dw, document_args("query", *named, {selector, "--find-file", input->path().string(), "--json"}));
  if (!out) return err(run_error(std::move(out).error()));
  // Unlike in docwright_batch, the exit code is checked before the output is parsed, so a failed
  // query is reported with its stderr and not as bad JSON.
  if (out->exit_code != 0) {
    return err(DocWrightError{
        "nonzero_exit", fmt::format("query selector={} exit={} stderr={}", selector, out->exit_code, out->stderr_text)});
  }
  auto reply = records::from_json_text<QueryResponse>(out->stdout_text);
  if (!reply) return err(DocWrightError{"json_parse_error", "query json: " + reply.error().text()});
  return hits_of(*reply);
}

Result<std::vector<BatchItemResult>, DocWrightError> docwright_batch(const DocWright& dw, const fs::path& file,
                                                                     const json::Value& commands) {
  auto named = document_input(file);
  if (!named) return err(std::move(named).error());
  auto input = ToolInput::write("batch", ".json", json::to_text(commands));
  if (!input) return err(std::move(input).error());
  auto out = run_docwright(dw, document_args("batch", *named, {"--input", input->path().string(), "--json"}));
  if (!out) return err(run_error(std::move(out).error()));

  // The reply is parsed whatever the exit code, because it may carry a more precise error; the
  // code appears only in the fallback text below.
  auto reply = records::from_json_text<BatchResponse>(out->stdout_text);
  if (!reply) {
    return err(DocWrightError{"json_parse_error", fmt::format("batch json: {}; stdout head: {}", reply.error().text(),
                                                              first_chars(out->stdout_text, 200))});
  }
  if (reply->success == false) {
    std::string detail = reply->error ? json::to_text(*reply->error)
                                      : fmt::format("exit={} stderr={}", out->exit_code, out->stderr_text);
    return err(DocWrightError{"batch_top_level_error", std::move(detail)});
  }
  // A reply without data counts as success with no items. Otherwise the item results are handed on
  // unexamined, so judging single commands is up to the caller.
  if (!reply->data) return std::vector<BatchItemResult>{};
  return std::move(reply->data->results);
}

// Success means only that the run finished; the caller must check the exit code and that the file
// exists.
Result<DocWrightOutput, RunFailure> docwright_create(const DocWright& dw, const fs::path& file) {
  return run_on_document(dw, "create", file);
}

}  // namespace kw::office
