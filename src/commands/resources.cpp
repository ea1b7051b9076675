/*
 * Binds the workspace and resource commands to the store and query functions, and carries out the
 * import and listing of local paths. Commands that change the index run inside a profile session,
 * which holds the database lock for the whole operation; the two listings may read on a connection
 * of their own. An import sends its paths through Scan, which reads files in batches, to
 * ImportSink, which feeds them to a single import run. That run is finished only when nothing was
 * refused, left out or failed.
 */
#include "commands/resources.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "commands/editor/history.h"
#include "commands/profile_guard.h"
#include "common/file_read.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/read_ahead.h"
#include "common/unicode_text.h"
#include "store/deep_copy.h"
#include "store/export.h"
#include "store/import.h"
#include "store/resource_text.h"
#include "store/resources.h"
#include "store/space_reserve.h"
#include "store/workspaces.h"

namespace kw::commands {

namespace fs = std::filesystem;

namespace {

using Session = ProfileSession;

// Swaps the store's typed error for its display text and moves the value through, so that command
// lambdas can return a store call directly.
template <class T>
Result<T, std::string> as_text(store::MutResult<T>&& r) {
  if (!r) return err(r.error().text());
  return std::move(r).value();
}

// A separate overload because a void result has no value to move out; success is an empty Status.
Status as_text(store::MutResult<void>&& r) {
  if (!r) return err(r.error().text());
  return {};
}

// The caller names T, and Op is deduced. The session lives until op has returned, so its lock
// covers the whole operation and op must not open a second session.
template <class T, class Op>
Result<T, std::string> with_session(shell::AppHandle& app, AppState& state, Op op) {
  auto s = open_profile_session(app, state);
  if (!s) return err(std::move(s).error());
  return op(*s);
}

// A delete that the full disk refused goes through once the profile's
// reserve is given up (store/space_reserve.h), so a person can free space.
template <class T, class Op>
Result<T, std::string> deleting(shell::AppHandle& app, AppState& state, Op op) {
  auto s = open_profile_session(app, state);
  if (!s) return err(std::move(s).error());
  auto done = op(*s);
  // The tests run left to right: the reserve is touched only after a failure whose text says the
  // disk is full. If the reserve cannot be given up, the first error is the answer.
  if (done || !store::is_disk_full_text(done.error()) || !store::give_up_space_reserve(s->profile_dir)) return done;
  // The second try runs in the same session, and its result is final. Since op may run twice, it
  // must not move anything out of its captures.
  return op(*s);
}

// The same conversion as as_text, for the error type of the queries.
template <class T>
Result<T, std::string> query_text(query::QueryResult<T>&& r) {
  if (!r) return err(r.error().text());
  return std::move(r).value();
}

// A read that changes nothing runs on a connection of its own beside the
// writer when the index is a file, so that a command holding the lock (an
// import, a summary) or another read does not hold it up; it sees what was
// committed before it began. An index in memory, or a connection that
// cannot be opened, is read under the lock as before.
template <class T, class Read>
Result<T, std::string> read_index(AppState& s, Read read) {
  // Asked first because the path through a separate connection never takes the lock and would
  // otherwise go on answering after it was poisoned.
  if (auto poison = s.db.poison()) return err("db lock poisoned: " + *poison);
  // Both the lease and what it holds must be present; if either is missing, the read falls through
  // to the locked connection below.
  if (auto reader = s.reads.lease(); reader && *reader) {
    sqlite::ReadSnapshot snapshot((*reader)->db());
    return query_text(read((*reader)->db()));
  }
  auto lock = s.db.lock();
  if (!lock) return err("db lock poisoned: " + lock.error());
  // Declared after the lock, so it ends before the lock is released.
  sqlite::ReadSnapshot snapshot(**(*lock));
  return query_text(read(**(*lock)));
}

// Media types ------------------------------------------------------------

struct MediaType {
  // Lower case and without the dot, because media_type_for lowers a name's ending and compares it
  // exactly.
  std::string_view ext;
  std::string_view type;
};

// Searched from front to back for an exact match, so each ending should stand here once. An ending
// that is not listed gives no media type rather than a general one.
constexpr MediaType kMediaTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wps", "application/vnd.ms-works"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsb", "application/vnd.ms-excel.sheet.binary.macroenabled.12"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};

// Expansion and reading of local paths -------------------------------------------

// The path's last component, trailing "/" and "/." parts dropped ("F/."
// names F); none for "/", "." and a path ending in "..".
std::optional<std::string> last_component(std::string path) {
  // Dropping "/." can uncover another slash, so both steps repeat until neither applies: "/a/F/./"
  // becomes "/a/F/.", then "/a/F/", then "/a/F", which names F.
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The size test leaves "/." alone; its file name is then ".", which is answered as no name.
    if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
    else break;
  }
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Always yields a usable name: "unnamed" stands in when the path has no last component or when
// that component is not valid UTF-8.
std::string import_file_name(const std::string& path) {
  auto name = last_component(path);
  return name && is_valid_utf8(*name) ? *name : "unnamed";
}

// Becomes the first part of the relative paths of a picked folder. Picking "/" has no name to
// give, so its files are placed under "folder".
std::string folder_root_name(const std::string& path) {
  auto name = last_component(path);
  return name && is_valid_utf8(*name) ? *name : "folder";
}

// The entry's path below the walked folder with "/" separators; when that
// is not valid UTF-8 the entry's own file name stands in for it. The walk
// builds every entry's path as the folder's path followed by more names,
// so the part below it is what follows that text (and its separator).
std::string relative_below(const fs::path& entry, const fs::path& root) {
  const std::string& text = entry.native();
  size_t from = root.native().size();
  // Without the common prefix, cutting at the root's length would return an arbitrary piece of the
  // path, so the bare file name is used.
  if (!text.starts_with(root.native())) return import_file_name(text);
  while (from < text.size() && text[from] == '/') ++from;
  // For root "/a/F" and entry "/a/F/x/y.txt" the cut starts at 4, moves past the slash to 5 and
  // leaves "x/y.txt". A root given as "/a/F/" already starts at 5 and gives the same text.
  std::string inner = text.substr(from);
  if (!is_valid_utf8(inner)) return import_file_name(text);
  return inner;
}

// The entry's own type (a link is a link), as the listing gave it where the
// file system tells types there, so that most entries cost no call of
// their own.
fs::file_status own_status(const fs::directory_entry& entry, std::error_code& ec) {
  // Must come before the other two questions, which follow links: a link to a folder would
  // otherwise count as a folder and be walked, possibly in a circle.
  if (entry.is_symlink(ec)) return fs::file_status(fs::file_type::symlink);
  if (ec) return {};
  if (entry.is_directory(ec)) return fs::file_status(fs::file_type::directory);
  if (entry.is_regular_file(ec)) return fs::file_status(fs::file_type::regular);
  // Something that is neither link, folder nor regular file, such as a pipe or a socket, is
  // unknown without being an error; it is visited but not entered.
  return fs::file_status(ec ? fs::file_type::none : fs::file_type::unknown);
}

// Visits the entries below `root`, depth first in listing order, without
// following links, until `visit(entry, status, depth)` answers false (depth
// 1 for the root's own entries); a folder is visited before its entries.
// A folder that cannot be listed (whole or to its end) and an entry whose
// type cannot be read go to `unreadable(path, cause)`, and the walk goes
// on. Answers false when stopped.
template <class Visit, class Unreadable>
bool walk_entries(const fs::path& root, Visit visit, Unreadable unreadable) {
  // One open listing for each level, in place of recursion. The stack's size is the depth of the
  // entry in hand: 1 for the root's own entries, 2 for those of its subfolders.
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  stack.emplace_back(root, ec);
  if (ec) {
    unreadable(root, ec);
    // A root that cannot be listed was reported, not stopped by the visitor, so the answer is
    // true.
    return true;
  }
  // The folder of each listing on the stack, kept so that a listing that breaks off can be
  // reported by name. Both vectors must be pushed and popped together.
  std::vector<fs::path> listed{root};
  while (!stack.empty()) {
    auto& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      listed.pop_back();
      continue;
    }
    // A copy, because the increment below replaces what the iterator refers to.
    fs::directory_entry entry = *it;
    // Advanced before the entry is looked at, for two reasons: the early continues below would
    // otherwise meet the same entry again, and pushing a subfolder may move the stack's storage
    // and leave `it` dangling.
    it.increment(ec);
    if (ec) {
      unreadable(listed.back(), ec);
      // An end iterator makes the next turn that sees this folder drop it. The entry already
      // copied is still visited, and so is what lies below it.
      stack.back() = fs::directory_iterator();
      ec.clear();
    }
    std::error_code type_ec;
    auto st = own_status(entry, type_ec);
    if (type_ec) {
      unreadable(entry.path(), type_ec);
      continue;
    }
    // The depth is taken before the folder itself is pushed, so a folder has the depth of its
    // siblings and its entries have one more.
    if (!visit(entry.path(), st, stack.size())) return false;
    if (fs::is_directory(st)) {
      // Opened into a local first: a folder that cannot be listed never reaches the stack, and the
      // walk goes on with the next sibling.
      fs::directory_iterator sub(entry.path(), type_ec);
      if (type_ec) {
        unreadable(entry.path(), type_ec);
        continue;
      }
      stack.push_back(std::move(sub));
      listed.push_back(entry.path());
    }
  }
  return true;
}

std::string too_deep(const std::string& path) {
  return fmt::format("{} holds folders more than {} levels deep", path, kMaxWalkDepth);
}

// The result slot of one file. The error text is filled only when the read failed, and the
// separate read_ok flag tells which of the two fields counts.
struct ReadOutcome {
  std::vector<uint8_t> bytes;
  std::string error;
};

// Writes to nothing but the slot it is given, which is what lets flush call it from several
// threads at once.
bool read_outside_file(const std::string& path, ReadOutcome& out) {
  if (auto ec = read_regular_file(path, out.bytes)) {
    out.error = ec.message();
    return false;
  }
  return true;
}

using ReadBatch = std::vector<store::ImportFile>;

// The files to import, read on several threads a batch at a time (reading
// many small files is bound by system-call latency) and delivered batch by
// batch, so memory does not grow with the file count.
struct Scan {
  // Enough to keep the reading threads busy; small enough that the few
  // batches held at once (being read, waiting, going in, being stored) stay
  // well inside the memory aim, whatever the files' sizes.
  static constexpr size_t kBatchFiles = 1024;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB. It is a mark to flush at rather than a ceiling: with
  // 60 MiB gathered, a file of 30 MiB is still added and the batch goes out with 90 MiB.
  static constexpr uintmax_t kBatchBytes = uintmax_t{64} << 20;

  // A file waiting to be read. The relative path is absent for a file that was picked by itself
  // rather than found in a folder.
  struct Entry {
    std::string path;
    std::optional<std::string> relative_path;
  };
  Scan(const char* tag, std::function<bool(ReadBatch)> deliver) : tag(tag), deliver(std::move(deliver)) {}

  // Not copied, so the text must outlive the scan; the importer passes string literals.
  const char* tag;
  // Takes over a full batch and answers whether more are wanted.
  std::function<bool(ReadBatch)> deliver;
  std::vector<Entry> entries;
  // The sum of the sizes gathered since the last flush, used only to decide when to flush.
  uintmax_t entry_bytes = 0;
  // Turns false on a refusal or when deliver answers false, and never turns true again, because
  // flush returns early once it is false.
  bool wanted = true;
  // What could not be read, in the order met: path and cause.
  std::vector<std::pair<std::string, std::string>> left_out;
  std::optional<std::string> refused;
  // Counts successful reads, including those of files that were not delivered because another
  // entry had been left out.
  size_t files_read = 0;

  // One line on standard error for each entry left out.
  void leave_out(std::string path, const char* what, std::string cause) {
    // Printed before the path and the cause are moved into the list.
    fmt::print(stderr, "[{}] skip '{}' ({} failed: {})\n", tag, path, what, cause);
    left_out.emplace_back(std::move(path), std::move(cause));
  }

  // Stops the scan: nothing is imported.
  void refuse(std::string why) {
    refused = std::move(why);
    wanted = false;
  }

  // False once no more files are wanted. A size that cannot be read counts
  // as none: the read reports the file.
  bool add(std::string path, std::optional<std::string> relative_path) {
    if (!wanted) return false;
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    // On failure file_size returns the largest uintmax_t; adding that would wrap the sum and spoil
    // the byte limit.
    entry_bytes += ec ? 0 : size;
    entries.push_back({std::move(path), std::move(relative_path)});
    // Either limit is enough: 1,024 tiny files or one file of 64 MiB fills a batch.
    if (entries.size() >= kBatchFiles || entry_bytes >= kBatchBytes) flush();
    return wanted;
  }

  // Reads the gathered files and delivers them; a file that cannot be read
  // is left out and reported, in the order the files were gathered. Once
  // one was left out, nothing more goes to the import, which will not be
  // committed, but the scan goes on to name everything left out.
  void flush() {
    // After a refusal or a failed import the entries still gathered are left unread.
    if (!wanted || entries.empty()) return;
    std::vector<ReadOutcome> outcomes(entries.size());
    // Chars rather than vector<bool>, which packs its values into shared words: threads setting
    // neighbouring flags would then race with each other.
    std::vector<char> read_ok(entries.size(), 0);
    (void)for_each_index<bool>(entries.size(), [&](size_t i) -> std::optional<bool> {
      read_ok[i] = read_outside_file(entries[i].path, outcomes[i]);
      // A failed read is not passed on through the loop's own result; it stays in its slot for the
      // ordered pass below.
      return std::nullopt;
    });
    ReadBatch files;
    files.reserve(entries.size());
    // Runs on one thread after the reads are over, so left_out, files_read and the batch need no
    // lock and follow the order of gathering.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!read_ok[i]) {
        leave_out(std::move(entries[i].path), "read", std::move(outcomes[i].error));
        continue;
      }
      ++files_read;
      store::ImportFile f;
      f.file_name = import_file_name(entries[i].path);
      f.mime_type = media_type_for(entries[i].path);
      // The number of bytes actually read, which may differ from the size seen while gathering if
      // the file changed in between. It must be taken before the bytes are moved away below.
      f.size = outcomes[i].bytes.size();
      f.relative_path = std::move(entries[i].relative_path);
      f.bytes.data = std::move(outcomes[i].bytes);
      files.push_back(std::move(f));
    }
    entries.clear();
    entry_bytes = 0;
    // The list also holds folders and entries the walk could not read. If one file of a batch of
    // 1,024 fails, the other 1,023 are dropped here, while wanted stays true so that the scan
    // continues.
    if (!files.empty() && left_out.empty()) wanted = deliver(std::move(files));
  }
};

// The refusal of an import that left entries out: how many, and the first
// few with their causes.
std::string left_out_text(const std::vector<std::pair<std::string, std::string>>& left_out, size_t files_read) {
  // Keeps the message short: of seven entries, five are named with their causes and the text goes
  // on with "and 2 more". The full list is on standard error.
  constexpr size_t kNamed = 5;
  std::string named;
  for (size_t i = 0; i < left_out.size() && i < kNamed; ++i)
    named += fmt::format("{}'{}' ({})", i ? ", " : "", left_out[i].first, left_out[i].second);
  if (left_out.size() > kNamed) named += fmt::format(" and {} more", left_out.size() - kNamed);
  std::string text = fmt::format("{} {} could not be read, so nothing was imported: {}", left_out.size(),
                                 left_out.size() == 1 ? "entry" : "entries", named);
  // The prefix appears only when not a single file could be read; otherwise the text begins with
  // the count.
  return files_read == 0 ? "all paths failed to read (none imported): " + text : text;
}

// One import run for the batches read, begun with the first of them.
struct ImportSink {
  // The first four fields refer to objects of the caller, which must outlive the sink; the session
  // behind the connection has to stay open until the run is finished.
  sqlite::Connection& db;
  const fs::path& profile_dir;
  const std::string& workspace_id;
  const std::optional<std::string>& parent_id;
  // Empty until the first batch arrives, which also tells the importer afterwards whether anything
  // was delivered at all.
  std::optional<store::ImportRun> run;
  // The text of the first error of the run; once it is set, the run must not be finished.
  std::optional<std::string> failure;

  // False once the import has failed.
  bool add(ReadBatch files) {
    // Beginning late means that a scan which delivers nothing never starts an import run.
    if (!run) {
      auto begun = store::ImportRun::begin(db, profile_dir, workspace_id, parent_id);
      if (!begun) {
        failure = begun.error().text();
        return false;
      }
      run.emplace(std::move(*begun));
    }
    if (auto r = run->add(std::move(files)); !r) {
      failure = r.error().text();
      return false;
    }
    return true;
  }
};

void scan_walk_mode(Scan& scan, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    // Follows links, unlike the walk: a picked link to a folder is expanded, while a link found
    // inside a folder is passed over.
    auto st = fs::status(path, ec);
    if (ec) {
      scan.leave_out(path, "metadata", ec.message());
      continue;
    }
    if (!fs::is_directory(st)) {
      // Anything that is not a folder goes to the reader without a relative path; if it cannot be
      // read, flush reports it.
      if (!scan.add(path, std::nullopt)) return;
      continue;
    }
    std::string root = folder_root_name(path);
    walk_entries(
        fs::path(path),
        [&](const fs::path& entry, const fs::file_status& entry_st, size_t depth) {
          if (depth > kMaxWalkDepth) {
            // Too great a depth refuses the whole import instead of cutting off the deeper files,
            // so a folder is never imported in part without notice.
            scan.refuse(too_deep(path));
            return false;
          }
          // Folders, links and special files pass without a report. Only regular files are
          // gathered, so an empty folder leaves no trace in the import.
          if (!fs::is_regular_file(entry_st)) return true;
          std::string inner = relative_below(entry, fs::path(path));
          if (inner.empty()) inner = import_file_name(entry.string());
          // For the picked folder "/a/F" the file "/a/F/x/y.txt" gets "F/x/y.txt", which keeps the
          // folder's own name as the top level.
          return scan.add(entry.string(), root + "/" + inner);
        },
        [&](const fs::path& entry, const std::error_code& cause) {
          scan.leave_out(entry.string(), "list", cause.message());
        });
    // The walk's end stops only the current folder; this keeps the remaining paths from being
    // scanned after a refusal or a failed import.
    if (!scan.wanted) return;
  }
}

}  // namespace

std::optional<std::string> media_type_for(const std::string& path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // A dot in first place marks a hidden file, not an ending, so ".json" has no media type.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // Only the last ending counts: "a.tar.gz" is looked up as "gz", and "Report.PDF" is lowered to
  // "pdf" below.
  std::string ext = name->substr(dot + 1);
  // Lowers ASCII letters by hand, so the outcome does not depend on the locale and bytes of other
  // scripts stay as they are.
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& m : kMediaTypes) {
    if (m.ext == ext) return std::string(m.type);
  }
  return std::nullopt;
}

Result<std::vector<ExpandedPath>, std::string> expand_paths_recursive(const std::vector<std::string>& paths,
                                                                      const ExpandBounds& bounds) {
  std::vector<ExpandedPath> out;
  // Counted over all the paths together, and folders, links and special files count too, since
  // each costs time to list.
  size_t entries = 0;
  auto too_many = [&] {
    return fmt::format("the paths hold more than {} entries; choose fewer or smaller folders", bounds.entries);
  };
  // Measured with the clock from the bounds, and one deadline covers all the paths, not each of
  // them.
  auto deadline = bounds.now() + bounds.time;
  auto too_long = [&] {
    return fmt::format("the paths take more than {} ms to list; choose fewer or smaller folders", bounds.time.count());
  };
  std::optional<std::string> refused;
  for (const auto& path : paths) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) {
      fmt::print(stderr, "[expand_paths_recursive] skip '{}' (metadata: {})\n", path, ec.message());
      // A picked path that cannot be examined is skipped with a line on standard error, whereas
      // something unreadable inside a picked folder refuses the whole listing.
      continue;
    }
    if (fs::is_directory(st)) {
      std::string root = folder_root_name(path);
      bool whole = walk_entries(
          fs::path(path),
          [&](const fs::path& entry, const fs::file_status& entry_st, size_t depth) {
            // The callback for unreadable entries can only record a refusal; the walk is stopped
            // here, at the next entry.
            if (refused) return false;
            // The limits are inclusive: with a limit of 3 the third entry passes and the fourth
            // refuses. Only the first limit exceeded is reported.
            if (++entries > bounds.entries) refused = too_many();
            else if (depth > bounds.depth) refused = fmt::format("{} holds folders more than {} levels deep", path, bounds.depth);
            else if (bounds.now() > deadline) refused = too_long();
            if (refused) return false;
            if (fs::is_regular_file(entry_st))
              out.push_back({entry.string(), root + "/" + relative_below(entry, fs::path(path))});
            return true;
          },
          [&](const fs::path& entry, const std::error_code& cause) {
            if (!refused) refused = fmt::format("'{}' could not be read ({}); nothing was listed", entry.string(), cause.message());
          });
      // Both tests are needed: when the unreadable folder is the last thing met, no further visit
      // stops the walk and it still answers true. In the other direction, visit answers false only
      // with a refusal set, so there is a text to move.
      if (!whole || refused) return err(std::move(*refused));
    } else if (fs::is_regular_file(st)) {
      if (++entries > bounds.entries) return err(too_many());
      // A file picked by itself has just its name as relative path, or an empty text when the path
      // has no last component.
      out.push_back({path, last_component(path).value_or("")});
    } else {
      fmt::print(stderr, "[expand_paths_recursive] skip '{}' (metadata: not a regular file)\n", path);
    }
  }
  return out;
}

Result<std::vector<query::ResourceNode>, std::string> import_files_from_paths(
    shell::AppHandle& app, AppState& state, const std::string& workspace_id, const std::optional<std::string>& parent_id,
    const std::vector<std::string>& paths, const std::optional<std::vector<std::string>>& relative_paths) {
  // Held until the function returns, so reading the files and storing them happen in one profile,
  // and other users of the locked connection wait for the whole import.
  auto session = open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  // Tested after the session, so an empty selection without an active profile is still refused.
  if (paths.empty()) return std::vector<query::ResourceNode>{};
  // The two lists are joined by position, so a difference in length would give files the wrong
  // folders.
  if (relative_paths && relative_paths->size() != paths.size())
    return err(fmt::format("relative_paths length ({}) != paths length ({})", relative_paths->size(), paths.size()));
  auto started = std::chrono::steady_clock::now();
  const char* tag = relative_paths ? "import_files_from_paths fast" : "import_files_from_paths";
  ImportSink sink{session->db(), session->profile_dir, workspace_id, parent_id, {}, {}};
  // These three stand outside because the Scan lives only inside the lambda below, while the
  // verdict is reached after it is gone.
  std::vector<std::pair<std::string, std::string>> left_out;
  std::optional<std::string> refused;
  size_t files_read = 0;
  // The next batch is gathered and read while the last one goes in.
  read_ahead<ReadBatch>(
      [&](const std::function<bool(ReadBatch)>& deliver) {
        Scan scan(tag, deliver);
        if (relative_paths) {
          for (size_t i = 0; i < paths.size(); ++i) {
            const auto& rel = (*relative_paths)[i];
            // An empty text means the file has no relative path. Paths given with this list are
            // taken as files and are not walked.
            if (!scan.add(paths[i], rel.empty() ? std::nullopt : std::optional(rel))) break;
          }
        } else {
          scan_walk_mode(scan, paths);
        }
        // Sends the last, partly filled batch. Without it a selection below both limits would
        // never be imported.
        scan.flush();
        left_out = std::move(scan.left_out);
        refused = std::move(scan.refused);
        files_read = scan.files_read;
      },
      [&](ReadBatch files) { return sink.add(std::move(files)); });
  // Taken after the read-ahead has ended, so the time includes storing the batches that went in
  // meanwhile.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info("torva_explorer_lib::commands::resources",
            "[{}] scan+read done: {} files ok, {} io failures, {:.1f}s elapsed", tag, files_read, left_out.size(),
            seconds);
  // From here each early return leaves the run unfinished. A refusal is reported first, then a
  // failure of the store, then entries left out.
  if (refused) return err(std::move(*refused));
  if (sink.failure) return err(std::move(*sink.failure));
  if (!left_out.empty()) return err(left_out_text(left_out, files_read));
  // Reached when there was nothing to read and nothing to report, for example when the only path
  // is an empty folder.
  if (!sink.run) return err(std::string("all paths failed to read (none imported)"));
  // The only place where the run is finished, after all the checks have passed.
  return as_text(sink.run->finish());
}

void register_resource_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  using shell::state;
  using StrList = std::vector<std::string>;
  using OptText = std::optional<std::string>;

  d.add(shell::command(
      "list_workspaces", Mode::Sync,
      [](AppState& s) {
        // Listing needs no profile folder, so it asks for the state alone and may run while
        // another command holds the lock.
        return read_index<std::vector<query::WorkspaceNode>>(
            s, [](sqlite::Connection& db) { return query::list_workspaces(db); });
      },
      state<AppState>("state")));
  d.add(shell::command(
      "list_resource_children", Mode::Sync,
      [](AppState& s, const std::string& ws, const OptText& parent, const OptText& cursor,
         const std::optional<int64_t>& limit, const OptText& search) {
        return read_index<query::NodePage<query::ResourceNode>>(s, [&](sqlite::Connection& db) {
          return query::list_resource_children(db, ws, parent, cursor, limit, search);
        });
      },
      state<AppState>("state"), arg<std::string>("workspaceId"), arg<OptText>("parentId"), arg<OptText>("cursor"),
      arg<std::optional<int64_t>>("limit"), arg<OptText>("searchQuery")));

  d.add(shell::command(
      "create_workspace", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::CreateWorkspaceParams& p) {
        return with_session<query::WorkspaceNode>(
            a, s, [&](Session& x) { return as_text(store::create_workspace(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::CreateWorkspaceParams>("params")));
  d.add(shell::command(
      "update_workspace", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::UpdateWorkspaceParams& p) {
        return with_session<query::WorkspaceNode>(
            a, s, [&](Session& x) { return as_text(store::update_workspace(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::UpdateWorkspaceParams>("params")));
  d.add(shell::command(
      "delete_workspace", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const std::string& ws) -> Status {
        // Deletions go through `deleting`, because they are the way to free space on a full disk.
        // The lambda only refers to the id, so it can run twice.
        return deleting<void>(a, s, [&](Session& x) { return as_text(store::delete_workspace(x.db(), x.profile_dir, ws)); });
      },
      app(), state<AppState>("state"), arg<std::string>("workspaceId")));

  d.add(shell::command(
      "create_resource", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::CreateResourceParams& p) {
        return with_session<query::ResourceNode>(
            a, s, [&](Session& x) { return as_text(store::create_resource(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::CreateResourceParams>("params")));
  d.add(shell::command(
      "update_resource", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::UpdateResourceParams& p) {
        return with_session<query::ResourceNode>(
            a, s, [&](Session& x) { return as_text(store::update_resource(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::UpdateResourceParams>("params")));
  d.add(shell::command(
      "move_resource", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::MoveResourceParams& p) {
        return with_session<query::ResourceNode>(
            a, s, [&](Session& x) { return as_text(store::move_resource(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::MoveResourceParams>("params")));
  d.add(shell::command(
      "delete_resources", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const std::string& ws, const StrList& ids) {
        return deleting<uint64_t>(
            a, s, [&](Session& x) { return as_text(store::delete_resources(x.db(), x.profile_dir, ws, ids)); });
      },
      app(), state<AppState>("state"), arg<std::string>("workspaceId"), arg<StrList>("resourceIds")));
  d.add(shell::command(
      "import_resources", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, store::ImportResourcesParams p) {
        // Taken by value and moved on, which spares a copy of the file contents. The move is
        // allowed because with_session calls the lambda once; under `deleting` a second run would
        // find the parameters emptied.
        return with_session<std::vector<query::ResourceNode>>(
            a, s, [&](Session& x) { return as_text(store::import_resources(x.db(), x.profile_dir, std::move(p))); });
      },
      app(), state<AppState>("state"), arg<store::ImportResourcesParams>("params")));
  d.add(shell::command("import_files_from_paths", Mode::Sync, import_files_from_paths, app(), state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<OptText>("parentId"), arg<StrList>("paths"),
                       arg<std::optional<StrList>>("relativePaths")));
  d.add(shell::command(
      "expand_paths_recursive", Mode::Sync, [](const StrList& paths) { return expand_paths_recursive(paths); },
      arg<StrList>("paths")));
  d.add(shell::command(
      "deep_copy_resource", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const store::DeepCopyResourceParams& p) {
        return with_session<query::ResourceNode>(
            a, s, [&](Session& x) { return as_text(store::deep_copy_resource(x.db(), x.profile_dir, p)); });
      },
      app(), state<AppState>("state"), arg<store::DeepCopyResourceParams>("params")));
  d.add(shell::command(
      "export_resources", Mode::Sync,
      [](shell::AppHandle& a, AppState& s, const std::string& ws, const StrList& ids, const std::string& target,
         const std::string& policy_text, bool emit_progress) -> Result<store::ExportReport, std::string> {
        // Asked before the policy is parsed, so that without an active profile the answer is the
        // guard's refusal and not a complaint about the policy.
        if (auto guard = require_profile_dir(a); !guard) return err(std::move(guard).error());
        // Parsed before the session is opened: a bad policy is refused without waiting for the
        // database lock.
        auto policy = store::parse_conflict_policy(policy_text);
        if (!policy) return err(policy.error().text());
        auto session = open_profile_session(a, s);
        if (!session) return err(std::move(session).error());
        // Holds the app handle by reference, so it must not be kept beyond this call. With
        // progress switched off it is still passed, but emits nothing.
        store::ExportProgressSink sink = [&a, emit_progress](const store::ExportProgress& p) {
          if (emit_progress) a.emit("export:progress", p);
        };
        auto report = store::export_resources(session->db(), session->profile_dir, ws, ids, fs::path(target), *policy, sink);
        if (!report) return err(report.error().text());
        return std::move(report).value();
      },
      app(), state<AppState>("state"), arg<std::string>("workspaceId"), arg<StrList>("resourceIds"),
      arg<std::string>("targetDir"), arg<std::string>("conflictPolicy"), arg<bool>("emitProgress")));

  // The store functions from here on already have the shape of a command, so they are bound
  // without a wrapper; their descriptors must follow their parameters.
  d.add(shell::command("read_resource_text", Mode::Sync, store::read_resource_text, app(), state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("write_resource_text", Mode::Sync, store::write_resource_text, app(), state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<std::string>("resourceId"), arg<std::string>("content"),
                       arg<std::optional<std::string>>("expectedSha256")));
  d.add(shell::command("reread_resource_metadata", Mode::Sync, store::reread_resource_metadata, app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("set_resource_archival_json", Mode::Sync, store::set_resource_archival_json,
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId"),
                       arg<std::string>("archivalJson")));
  d.add(shell::command("log_editor_command", Mode::Sync, editor::log_editor_command, state<AppState>("state"),
                       arg<editor::LogEditorCommandParams>("params")));
}

}  // namespace kw::commands
