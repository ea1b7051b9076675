// The bridge to DocWright, the outside tool that changes .docx, .xlsx and
// .pptx files in place: how it is found, how one run is started, its four
// command lines, the batch input file and its two JSON replies.
//
// Invariants:
//  1. Every run has a deadline (DocWright::timeout); a tool that has not
//     finished by then is killed with everything it started, and the run
//     fails as "timeout". No run blocks its caller for longer.
//  2. Document text (the text sought, the edit commands) and the document's
//     path (which names its workspace and the document) never go on the
//     tool's command line, which every account on the machine can read: they
//     go through input files that exist only for the span of their run,
//     created exclusively, mode 0600, removed whatever the run's outcome.
//  3. Nothing here takes a lock; callers never hold the database lock while
//     a run is in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/value.h"
#include "records/record.h"

namespace kw::office {

namespace fs = std::filesystem;

// DocWright's replies ---------------------------------------------------

struct QueryHit {
  std::optional<std::string> path;
  std::optional<std::string> text;
  std::optional<std::string> value;

  static constexpr std::string_view record_name = "QueryHit";
  static auto fields() {
    using records::field;
    return std::tuple{field("path", &QueryHit::path).reach(), field("text", &QueryHit::text),
                      field("value", &QueryHit::value)};
  }
};

struct QueryData {
  std::vector<QueryHit> results;

  static constexpr std::string_view record_name = "QueryData";
  static auto fields() { return std::tuple{records::field("results", &QueryData::results).otherwise({})}; }
};

struct QueryResponse {
  std::optional<QueryData> data;
  std::optional<std::vector<QueryHit>> results;

  static constexpr std::string_view record_name = "QueryResponse";
  static auto fields() {
    using records::field;
    return std::tuple{field("data", &QueryResponse::data), field("results", &QueryResponse::results)};
  }
};

struct BatchItemResult {
  bool success = false;
  std::optional<std::string> output;
  std::optional<std::string> error;

  bool operator==(const BatchItemResult&) const = default;
  static constexpr std::string_view record_name = "BatchItemResult";
  static auto fields() {
    using records::field;
    using B = BatchItemResult;
    return std::tuple{field("success", &B::success).otherwise(false), field("output", &B::output).omit_none(),
                      field("error", &B::error).omit_none()};
  }
};

struct BatchData {
  std::vector<BatchItemResult> results;

  static constexpr std::string_view record_name = "BatchData";
  static auto fields() { return std::tuple{records::field("results", &BatchData::results).otherwise({})}; }
};

struct BatchResponse {
  std::optional<bool> success;
  std::optional<BatchData> data;
  std::optional<json::Value> error;

  static constexpr std::string_view record_name = "BatchResponse";
  static auto fields() {
    using records::field;
    using B = BatchResponse;
    return std::tuple{field("success", &B::success), field("data", &B::data), field("error", &B::error)};
  }
};

// Runs ----------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kDefaultDocWrightTimeout{120'000};

// The tool and the deadline of each of its runs.
struct DocWright {
  fs::path exe;
  std::chrono::milliseconds timeout = kDefaultDocWrightTimeout;
};

struct DocWrightOutput {
  std::string stdout_text;  // UTF-8, invalid sequences as U+FFFD
  int32_t exit_code = 0;
  std::string stderr_text;
};

// A run that did not finish: not started, or killed at its deadline.
struct RunFailure {
  bool timed_out = false;
  // "spawn docwright failed: {}", or "docwright did not finish: {}".
  std::string text;
};

// The failure of a query or a batch; callers copy kind into their reason
// and detail into their detail.
struct DocWrightError {
  std::string kind;
  std::string detail;
};

// A query hit as handed on: both texts non-empty.
struct Hit {
  std::string path;
  std::string text;
};

// DOCWRIGHT_BIN (any existing entry); $LOCALAPPDATA/DocWright/docwright, or
// the same below the XDG data folder when LOCALAPPDATA is unset; then
// "docwright" beside the executable. None when nothing exists.
std::optional<fs::path> locate_docwright_binary();

Result<DocWrightOutput, RunFailure> run_docwright(const DocWright& dw, const std::vector<std::string>& args);

// Every failure is ignored: callers rely on nothing from it.
void docwright_close(const DocWright& dw, const fs::path& file);

// "cell" for a .xlsx file (extension compared lower-cased), else "paragraph".
std::string query_selector(const fs::path& file);

// Every run on a document names it with "--file-from" and an input file in
// place of the path. The text sought reaches the tool through an input file
// too ("--find-file"), in place of "--find" and the text.
Result<std::vector<Hit>, DocWrightError> docwright_query(const DocWright& dw, const fs::path& file,
                                                         const std::string& find_text);

// `commands` is a JSON array written unchanged (object keys in ascending
// byte order, as json::Value keeps them).
Result<std::vector<BatchItemResult>, DocWrightError> docwright_batch(const DocWright& dw, const fs::path& file,
                                                                     const json::Value& commands);

Result<DocWrightOutput, RunFailure> docwright_create(const DocWright& dw, const fs::path& file);

// The hit list of a reply: `data.results` when `data` is present, else the
// top-level `results`; hits without a path or any text are dropped.
std::vector<Hit> hits_of(const QueryResponse& reply);

}  // namespace kw::office
