/*
 * Turns a stored file into a summary row, either as a truncated placeholder or through a model
 * that runs between two commands. Preparing finds the file, hashes and parses it, and answers a
 * stored summary when the hash matches; otherwise it opens a job and builds the prompt. Finalising
 * parses the model's reply and stores it with a snapshot that carries the content hash, which a
 * later prepare compares with the file. The hash must therefore travel unchanged from prepare to
 * finalise. Failures come back as text that names the failing step.
 */
#include "commands/summary/summarize.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "commands/summary/parse.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "docparse/parse.h"
#include "json/writer.h"
#include "metadata/chars.h"
#include "metadata/summary_mutations.h"
#include "store/files.h"

namespace kw::summary {

namespace {

namespace fs = std::filesystem;

// Counted with the same character functions as the total, not in bytes, so the cut and the
// decision to add "…" agree.
constexpr size_t kPlaceholderHeadChars = 500;
constexpr std::string_view kPlaceholderModel = "placeholder-truncated";
// Serves as both the job's error and the caller's answer, so the two agree word for word.
constexpr std::string_view kEmptyReplyRefusal = "finalize_summary_with_llm_output: LLM 返回空 content,拒绝入库";

std::string lock_text(const std::string& cause) { return "db lock poisoned: " + cause; }

// The stored file of a file resource, as the summary commands check it:
// the row, the kind "file" and the file's metadata, each with the command's
// own refusal text.
Result<fs::path, std::string> stored_file(sqlite::Connection& db, const fs::path& profile_dir,
                                          const std::string& workspace_id, const std::string& resource_id,
                                          std::string_view command) {
  // The row is read first because the path on disk is built from the name in it. The kind is
  // checked before the disk is touched.
  auto blob = resolve_resource_blob(db, profile_dir, workspace_id, resource_id);
  if (!blob) return err(std::move(blob).error());
  if (blob->kind != "file") return err(fmt::format("{}: only file kind supported, got {}", command, blob->kind));
  std::error_code ec;
  auto status = fs::status(blob->path, ec);
  // A path that cannot be queried, such as one behind a folder without search permission, gets the
  // same text as a missing one. The error code form keeps such cases from throwing.
  if (ec || !fs::exists(status)) return err(fmt::format("{}: blob file not found at {}", command, blob->path.string()));
  return std::move(blob->path);
}

// Both ways of parsing end here, so a failure reads the same with or without a second thread. The
// result is taken by value so that the document is moved out, not copied.
Result<docparse::ParsedDocument, std::string> parse_outcome(docparse::ParseResult doc, std::string_view command) {
  if (!doc) return err(fmt::format("{}: parse failed: {}", command, docparse::display_text(doc.error())));
  return std::move(doc).value();
}

// Parses without a stop flag, so the parse runs to its end and a failure is about the document
// itself.
Result<docparse::ParsedDocument, std::string> parse_stored(const fs::path& path, std::string_view command) {
  return parse_outcome(docparse::parse_document_by_extension(path), command);
}

// Check `hash` first: when it failed, `stopped` is set too. A parse that finished before the stop
// reached it leaves a good `doc` with `stopped` true, and that document may still be used.
struct HashAndDocument {
  Result<std::string, std::error_code> hash;
  Result<docparse::ParsedDocument, std::string> doc;
  // The parse was given up or never run; a failed `doc` then says nothing.
  bool stopped = false;
};

// Whether the answer no longer needs the parse: the hash failed (reported
// first) or a stored snapshot records it (a cache hit, as far as it can be
// told without the database).
bool parse_not_needed(const Result<std::string, std::error_code>& hash, const std::vector<std::string>& snapshots) {
  // The `!hash` test must come first, since the search dereferences the hash. With no snapshots
  // the search finds nothing, so a good hash then means that the parse is needed.
  return !hash || std::ranges::any_of(snapshots, [&](const std::string& s) { return snapshot_records_hash(s, *hash); });
}

HashAndDocument hash_then_parse(const fs::path& path, std::string_view command,
                                const std::vector<std::string>& snapshots) {
  auto hash = compute_content_hash(path);
  // The empty error only fills the slot. prepare_summary_input returns before reading it, or sees
  // `stopped` and parses again.
  if (parse_not_needed(hash, snapshots)) return {std::move(hash), err(std::string()), true};
  return {std::move(hash), parse_stored(path, command), false};
}

// A large file is hashed on a second thread while this one parses it, so
// it costs about one pass instead of two whether or not a stored summary
// turns out to answer. The hash thread stops the parse as soon as the
// parse is not needed, so a hit waits for the hash, not the parse. The
// hash thread is always joined; it only reads the file and the snapshots.
// Below kParallelFromBytes the hash takes under a millisecond and goes
// first: a thread and a dropped parse would cost more than they save.
HashAndDocument hash_while_parsing(const fs::path& path, std::string_view command,
                                   const std::vector<std::string>& snapshots) {
  // 1 << 20 is 1,048,576 bytes. A file of exactly that size already takes the two-thread way.
  constexpr std::uintmax_t kParallelFromBytes = 1 << 20;
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  // `ec` is tested first because a failed file_size returns the largest value, which would pass as
  // a huge file. The plain way then reports the read error through the hash.
  if (ec || size < kParallelFromBytes) return hash_then_parse(path, command, snapshots);
  // Declared before `hashed`, so it is destroyed after it. A future from std::async waits for its
  // thread when destroyed, so even if the parse throws, the thread never writes to a dead flag.
  std::atomic<bool> stop{false};
  std::future<Result<std::string, std::error_code>> hashed;
  try {
    // The async policy is needed: a deferred task would run only at get(), after the parse, and
    // could no longer stop it.
    hashed = std::async(std::launch::async, [&] {
      auto hash = compute_content_hash(path);
      if (parse_not_needed(hash, snapshots)) stop.store(true);
      return hash;
    });
  } catch (const std::system_error&) {
    // std::async throws this when no thread can be started. Nothing is running then, so the work
    // is done in turn on this thread.
    return hash_then_parse(path, command, snapshots);
  }
  auto doc = parse_outcome(docparse::parse_document_by_extension(path, stop), command);
  // get() waits for the hash thread, so the stop.load() after it reads the flag's final value.
  auto hash = hashed.get();
  return {std::move(hash), std::move(doc), stop.load()};
}

// {"archival":{...},"content_hash":"..."}: keys in byte order, compact.
std::string summary_snapshot(const std::optional<ArchivalMetadata>& archival, const std::string& content_hash) {
  json::Object o;
  // Without archival data the text is just {"content_hash":"..."}, so the hash is recorded for
  // each finalised reply.
  if (archival) o.set("archival", archival_json_value(*archival));
  o.set("content_hash", json::Value(content_hash));
  return json::to_text(json::Value(std::move(o)));
}

}  // namespace

// Failures to prepare, bind or step, a missing row and a non-text column all give the one
// "resource not found" text. The query matches id and workspace together, so an id from another
// workspace is not found.
Result<ResourceBlob, std::string> resolve_resource_blob(sqlite::Connection& db, const fs::path& profile_dir,
                                                        const std::string& workspace_id,
                                                        const std::string& resource_id) {
  auto not_found = [&] { return fmt::format("resource not found: workspace={}, id={}", workspace_id, resource_id); };
  auto stmt = db.prepare_cached("SELECT kind, name FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return err(not_found());
  auto row = stmt->step();
  if (!row || !*row) return err(not_found());
  // SQLite may hold NULL or another type in a column whatever its declaration, so both types are
  // checked before the text is read.
  if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Text) {
    return err(not_found());
  }
  // The path starts empty because it is built from `blob.name`, which has to be in place first.
  ResourceBlob blob{{}, stmt->get_text(0), stmt->get_text(1)};
  blob.path = store::workspace_path(profile_dir, workspace_id, store::blob_rel_path(resource_id, blob.name));
  return blob;
}

// Covers the bytes alone, so renaming a resource leaves its hash unchanged.
Result<std::string, std::error_code> compute_content_hash(const fs::path& path) { return file_sha256(path); }

// The note gives the length of the whole text, not of the cut. 1200 characters give the first 500,
// "…" and a note saying 1200; exactly 500 give no "…". A missing or empty title adds nothing, and
// an empty text leaves just the note with 0.
std::string placeholder_summary_text(const docparse::ParsedDocument& doc) {
  std::string text;
  if (doc.title && !doc.title->empty()) text += "《" + *doc.title + "》\n\n";
  size_t total = metadata::count_chars(doc.plain_text);
  text += metadata::take_chars(doc.plain_text, kPlaceholderHeadChars);
  if (total > kPlaceholderHeadChars) text += "…";
  text += fmt::format("\n\n(占位摘要 / 共 {} 字 / 未经 LLM 精炼)", total);
  return text;
}

// Answers either `cached` alone, or the messages, hash and job id together. The session lives
// until the return, so the look-up, the cache check and the new job use one connection.
Result<PrepareSummaryResult, std::string> prepare_summary_input(shell::AppHandle& app, AppState& state,
                                                                const std::string& workspace_id,
                                                                const std::string& resource_id,
                                                                const std::optional<bool>& force,
                                                                const std::optional<int64_t>& context_window,
                                                                const std::optional<int64_t>& prompt_template_reserve) {
  constexpr std::string_view kCommand = "prepare_summary_input";
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  sqlite::Connection& db = session->db();
  auto path = stored_file(db, session->profile_dir, workspace_id, resource_id, kCommand);
  if (!path) return err(std::move(path).error());
  // An absent `force` counts as false. When forced, `snapshots` stays empty, so no stored hash can
  // stop the parse.
  bool use_cache = !force.value_or(false);
  std::vector<std::string> snapshots;
  if (use_cache) snapshots = cached_summary_snapshots(db, resource_id);
  auto [hash, doc, stopped] = hash_while_parsing(*path, kCommand, snapshots);
  // The hash error is reported before the document is looked at, because a failed hash also gives
  // up the parse.
  if (!hash) return err(fmt::format("{}: sha256 failed: {}", kCommand, os_error_text(hash.error())));
  if (use_cache) {
    // The snapshots only predicted a hit; this query decides, and a hit returns without opening a
    // job.
    if (auto cached = find_cached_summary(db, resource_id, *hash)) {
      return PrepareSummaryResult{std::move(cached), std::nullopt, std::nullopt, std::nullopt};
    }
  }
  // A snapshot matched but the query found no summary, so the document is needed after all and is
  // parsed again, this time to the end.
  if (!doc && stopped) doc = parse_stored(*path, kCommand);
  if (!doc) return err(std::move(doc).error());
  // Opened only once the parse has succeeded, so an unreadable document leaves no job behind.
  auto job_id = insert_summary_job(db, workspace_id, resource_id);
  auto messages = build_summary_prompt(*doc, summary_char_budget(context_window, prompt_template_reserve));
  return PrepareSummaryResult{std::nullopt, std::move(messages), std::move(hash).value(), std::move(job_id)};
}

// Needs no model, hash or job: the document is parsed, cut and stored in one call.
Result<FileSummary, std::string> summarize_file(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                                const std::string& resource_id) {
  constexpr std::string_view kCommand = "summarize_file";
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  sqlite::Connection& db = session->db();
  auto path = stored_file(db, session->profile_dir, workspace_id, resource_id, kCommand);
  if (!path) return err(std::move(path).error());
  auto doc = parse_stored(*path, kCommand);
  if (!doc) return err(std::move(doc).error());
  // The last field, where finalising puts its snapshot, stays empty, so a placeholder carries no
  // content hash.
  NewFileSummary summary{resource_id, "file", placeholder_summary_text(*doc), std::string(kPlaceholderModel),
                         std::nullopt, std::nullopt, std::nullopt};
  auto stored = put_file_summary(db, summary);
  if (!stored) return err(fmt::format("{}: put_file_summary failed: {}", kCommand, stored.error().text()));
  return std::move(stored).value();
}

Result<FileSummary, std::string> finalize_summary_with_llm_output(
    AppState& state, const std::string&, const std::string& resource_id, const std::string& content_hash,
    const std::optional<std::string>& job_id, const std::string& model, const std::string& llm_content,
    const std::optional<std::string>& summary_kind) {
  // Parsed before the lock is taken, so the database is not held up by a long reply.
  SummaryReply reply = parse_summary_reply(llm_content);
  if (reply.summary_text.empty()) {
    if (job_id) {
      // Failing the job is best effort: without the lock the refusal is still returned. The first
      // star opens the Result, and the other two reach the connection through the guard.
      if (auto db = state.db.lock()) set_summary_job_state(***db, *job_id, false, kEmptyReplyRefusal);
    }
    return err(std::string(kEmptyReplyRefusal));
  }
  std::optional<std::string> archival;
  if (reply.archival) archival = archival_json_text(*reply.archival);
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  // The text is moved out of `reply` here, while the snapshot reads only `reply.archival`, so the
  // order of the two does not matter.
  NewFileSummary summary{resource_id,  summary_kind.value_or("file"), std::move(reply.summary_text),
                         model,        std::nullopt,                  std::nullopt,
                         summary_snapshot(reply.archival, content_hash)};
  // The job id goes in with the summary, so success needs no separate job update here; only the
  // failure branch makes one.
  auto stored = put_file_summary(***db, summary, ReplyOutcome{std::move(archival), job_id});
  if (!stored) {
    std::string text = "finalize_summary_with_llm_output: put_file_summary failed: " + stored.error().text();
    // Uses the lock that is already held, and gives the job the same text as the caller.
    if (job_id) set_summary_job_state(***db, *job_id, false, text);
    return err(std::move(text));
  }
  return std::move(stored).value();
}

// Has no result to report through: when the lock cannot be taken, the job keeps its state.
void fail_summary_job(AppState& state, const std::string& job_id, const std::string& error) {
  auto db = state.db.lock();
  if (!db) return;
  set_summary_job_state(***db, job_id, false, error);
}

Result<std::optional<FileSummary>, std::string> get_file_summary(AppState& state, const std::string& resource_id,
                                                                 const std::optional<std::string>& summary_kind) {
  auto db = state.db.lock();
  if (!db) return err(lock_text(db.error()));
  // Defaults to "file" as finalising does, so a summary stored without a kind is found by a read
  // without one.
  return latest_file_summary(***db, resource_id, summary_kind.value_or("file"));
}

// Arguments bind by position, so their order must follow the function's parameters. Most are
// strings, and swapping two of them would still compile.
void register_summarize_commands(shell::Dispatcher& d) {
  using shell::arg;
  using shell::Mode;
  using Text = std::string;
  using OptText = std::optional<std::string>;
  auto state = [] { return shell::state<AppState>("state"); };
  d.add(shell::command("summarize_file", Mode::Sync, &summarize_file, shell::app(), state(), arg<Text>("workspaceId"),
                       arg<Text>("resourceId")));
  d.add(shell::command("prepare_summary_input", Mode::Sync, &prepare_summary_input, shell::app(), state(),
                       arg<Text>("workspaceId"), arg<Text>("resourceId"), arg<std::optional<bool>>("force"),
                       arg<std::optional<int64_t>>("contextWindow"),
                       arg<std::optional<int64_t>>("promptTemplateReserve")));
  d.add(shell::command("finalize_summary_with_llm_output", Mode::Sync, &finalize_summary_with_llm_output, state(),
                       arg<Text>("workspaceId"), arg<Text>("resourceId"), arg<Text>("contentHash"),
                       arg<OptText>("jobId"), arg<Text>("model"), arg<Text>("llmContent"),
                       arg<OptText>("summaryKind")));
  d.add(shell::command("fail_summary_job", Mode::Sync, &fail_summary_job, state(), arg<Text>("jobId"),
                       arg<Text>("error")));
  d.add(shell::command("get_file_summary", Mode::Sync, &get_file_summary, state(), arg<Text>("resourceId"),
                       arg<OptText>("summaryKind")));
}

}  // namespace kw::summary
