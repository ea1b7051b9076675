/*
 * Rewrites matching text in a stored office file through the outside tool, and puts the file back
 * when the batch fails or none of its commands succeeds. edit_office_document turns the caller's
 * find and replace texts into a ChangeRequest; change_office_document runs it: look-up, document
 * lock, backup, query, one batch, then the stamp on the resource's row. The request's command_for
 * decides hit by hit what is sent, with a matching rule worked out here on case-folded characters.
 * A failed look-up comes back as an error string, while later failures come back as an
 * OfficeEditResult with ok false and a reason.
 */
#include "commands/office/edit.h"

#include <map>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "commands/profile_guard.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/stop_point.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "store/files.h"
#include "store/resource_text.h"

namespace kw::office {

namespace {

// Gives texts such as "No space left on device (os error 28)".
std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Case folding -----------------------------------------------------------------

struct Chars {
  std::u32string chars;
  std::vector<size_t> offsets;  // byte offset of each character, then the text's size
};

// For "aé" the offsets are 0, 1 and 3: one entry per character plus the end. The extra entry lets
// replace_all_matches look up the offset after the last character without a special case.
Chars split_chars(std::string_view s) {
  Chars out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.chars.push_back(decode_utf8_at(s, i, len));
    out.offsets.push_back(i);
    i += len;
  }
  out.offsets.push_back(s.size());
  return out;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }

// Capital sigma ends a word when a cased letter precedes it and none
// follows (case-ignorable characters skipped on both sides).
bool is_final_sigma(const std::u32string& chars, size_t i) {
  // In "ΟΔΟΣ" the last sigma is final. In "ΑΣ.Β" it is not, because the full stop is skipped and a
  // cased letter follows. A sigma standing alone has no cased letter before it and is not final
  // either.
  size_t j = i;
  bool before = false;
  while (j > 0) {
    char32_t c = chars[--j];
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < chars.size(); ++k) {
    if (is_case_ignorable(chars[k])) continue;
    return !is_cased(chars[k]);
  }
  return true;
}

// Appends one or more characters, so callers must not assume one for one: U+0130 becomes "i" plus
// U+0307. Capital sigma at a word's end needs its neighbours, which are not visible here, so fold
// handles it before calling.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "I" would become a dotless i and stop matching "i".
  u.toLower(icu::Locale::getRoot());
  // UnicodeString counts UTF-16 units, so a character beyond U+FFFF advances k by 2.
  for (int32_t k = 0; k < u.length();) {
    UChar32 cp = u.char32At(k);
    out += static_cast<char32_t>(cp);
    k += U16_LENGTH(cp);
  }
}

// The full default lower-case mapping, with the source character that each
// lower-cased character came from.
struct Folded {
  std::u32string chars;
  std::vector<size_t> source;
};

Folded fold(const std::u32string& chars) {
  Folded f;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'\u03A3' && is_final_sigma(chars, i)) f.chars += U'\u03C2';
    else append_lower(f.chars, chars[i]);
    // Growing source to the length of chars gives each character just added the index i. For
    // U+0130 followed by "x", chars holds three entries and source is 0, 0, 1.
    f.source.resize(f.chars.size(), i);
  }
  return f;
}

// Document locks ---------------------------------------------------------------

std::mutex registry_mutex;
// Weak pointers let a document's mutex die with its last holder or waiter; the empty entry stays
// until a later acquire sweeps it out.
std::map<std::string, std::weak_ptr<std::mutex>> registry;  // guarded by registry_mutex

}  // namespace

OfficeEditResult refusal(std::string operation, std::string reason, std::optional<std::string> detail) {
  OfficeEditResult r;
  r.operation = std::move(operation);
  r.reason = std::move(reason);
  r.detail = std::move(detail);
  return r;
}

// The key is the path normalised as text only, so "a/./b" and "a/b" share a lock, but two names
// joined by a link do not. The mutex is not recursive: a thread holding a document must not
// acquire it again.
DocumentLock DocumentLock::acquire(const fs::path& document) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard g(registry_mutex);
    for (auto it = registry.begin(); it != registry.end();) {
      it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    auto& slot = registry[document.lexically_normal().string()];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
  }
  // The wait for the document happens in this constructor, after registry_mutex is released, so a
  // long change of one document does not hold up locking another. The shared pointer m keeps the
  // mutex alive in between.
  return DocumentLock(std::move(m));
}

Result<OfficeBlob, std::string> resolve_office_blob(sqlite::Connection& db, const fs::path& profile_dir,
                                                    const std::string& workspace_id, const std::string& resource_id,
                                                    std::string_view prefix) {
  // A failed statement, a missing row and a kind or name that is not text all give this same
  // error.
  auto not_found = [&] {
    return err(fmt::format("{}resource not found: workspace={}, id={}", prefix, workspace_id, resource_id));
  };
  auto stmt = db.prepare_cached("SELECT kind, name, rel_path FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return not_found();
  auto row = stmt->step();
  if (!row || !*row) return not_found();
  if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Text) {
    return not_found();
  }
  std::string kind = stmt->get_text(0);
  std::string name = stmt->get_text(1);
  std::string rel_path = stmt->get_text(2);
  if (kind != "file") return err(fmt::format("{}only file kind supported, got {}", prefix, kind));
  auto path = store::workspace_path(profile_dir, workspace_id) / ".torva" / "blobs" / resource_id /
              store::sanitize_file_name(name);
  std::error_code ec;
  // Named by its place in the workspace: the data folder's path is no
  // business of the answer.
  if (!fs::exists(path, ec)) return err(fmt::format("{}blob file not found at {}", prefix, rel_path));
  return OfficeBlob{std::move(path), std::move(name)};
}

// The name is only found free, not reserved. The clock is read once, so a taken name moves on by
// suffix: with stem "report" and 1700000000000 ms, the second try ends in "1700000000000-1.docx".
fs::path unused_stamped_sibling(const fs::path& document, std::string_view marker, const WallClock& now) {
  std::string stem = document.has_filename() ? store::stored_stem(document.filename().native()) : "doc";
  std::string ext = document.extension().string();
  if (ext == ".") ext.clear();  // "name." has an empty extension: none is written
  int64_t ms = std::max<int64_t>(0, unix_millis(now()));
  fs::path folder = document.parent_path();
  for (int n = 0;; ++n) {
    std::string suffix = n == 0 ? "" : fmt::format("-{}", n);
    auto candidate = folder / store::derived_name(stem, fmt::format("{}{}{}{}", marker, ms, suffix, ext));
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

Result<fs::path, std::string> backup_office_file(const fs::path& document, const WallClock& now) {
  std::string last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Each attempt picks its name afresh, with a new clock reading. The pauses grow from 100 to
    // 500 ms, the last one after the fifth failure, so giving up takes at least 1.5 s.
    auto target = unused_stamped_sibling(document, store::kBackupMarker, now);
    auto ec = store::copy_file_whole(document, target, false);
    if (!ec) return target;
    last = fmt::format("backup attempt {}: {}", attempt, system_text(ec));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  return err(last);
}

bool restore_office_backup(const fs::path& backup, const fs::path& document) {
  // The copy returns an error code, which tests true on failure, hence the negation.
  return !store::copy_file_whole(backup, document, true);
}

bool same_file_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  auto size_a = fs::file_size(a, ec_a);
  auto size_b = fs::file_size(b, ec_b);
  // Files of different size are settled here, without reading either for a digest.
  if (ec_a || ec_b || size_a != size_b) return false;
  auto digest_a = file_sha256(a);
  auto digest_b = file_sha256(b);
  return digest_a && digest_b && *digest_a == *digest_b;
}

bool hit_matches(std::string_view text, std::string_view find, bool case_sensitive) {
  // An empty find matches every text in both modes; edit_office_document turns one away before it
  // gets this far.
  if (case_sensitive) return text.find(find) != std::string_view::npos;
  return fold(split_chars(text).chars).chars.find(fold(split_chars(find).chars).chars) != std::u32string::npos;
}

std::string replace_all_matches(std::string_view text, std::string_view find, std::string_view replacement,
                                bool case_sensitive) {
  // An empty find would match without moving the search forward, and the loops below would not
  // end.
  if (find.empty()) return std::string(text);
  std::string out;
  if (case_sensitive) {
    size_t from = 0;
    // The search resumes after the match in the source text, so the replacement is never searched
    // itself: "aa" to "a" turns "aaaa" into "aa".
    for (size_t at; (at = text.find(find, from)) != std::string_view::npos; from = at + find.size()) {
      out.append(text.substr(from, at - from)).append(replacement);
    }
    return out.append(text.substr(from));
  }
  Chars source = split_chars(text);
  Folded hay = fold(source.chars);
  std::u32string needle = fold(split_chars(find).chars).chars;
  // Matches are found in the lower-cased text and cut from the source at
  // whole characters: a match that begins inside a character whose lower
  // case is longer takes that whole character.
  size_t copied = 0;  // source characters consumed so far
  for (size_t at = 0; (at = hay.chars.find(needle, at)) != std::u32string::npos; at += needle.size()) {
    // With text "aİb", find "i" and replacement "-", the folded text has four characters with
    // sources 0, 1, 1, 2. The match at 1 gives first and last 1, so "a" and "-" are written,
    // copied becomes 2, and the tail from byte 3 gives "a-b".
    size_t first = hay.source[at];
    size_t last = hay.source[at + needle.size() - 1];
    // Two matches apart in the folded text can share a source character, one ending and the next
    // beginning inside it. That character is already consumed, so the second match is passed over;
    // otherwise the length computed below would wrap around.
    if (first < copied) continue;
    out.append(text.substr(source.offsets[copied], source.offsets[first] - source.offsets[copied]));
    out.append(replacement);
    copied = last + 1;
  }
  out.append(text.substr(source.offsets[copied]));
  return out;
}

namespace {

constexpr const char* kUnavailable = "未找到 DocWright binary。请设 DOCWRIGHT_BIN 环境变量,或安装 install.ps1。";

bool has_office_extension(const std::string& name) {
  // Lower-casing first accepts "Report.DOCX"; "a.docx.bak" is refused because only the end of the
  // name counts.
  std::string lower = lower_full(name);
  for (std::string_view ext : {".docx", ".xlsx", ".pptx"}) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

struct Found {
  OfficeBlob blob;
  commands::ProfileWork work;
};

// The document and a hold on the profile it lives in, taken together while
// the index is held: the change goes on in that profile whatever profile is
// open when it ends.
Result<Found, std::string> look_up(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                   const std::string& resource_id, std::string_view prefix) {
  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto blob = resolve_office_blob(session->db(), session->profile_dir, workspace_id, resource_id, prefix);
  if (!blob) return err(std::move(blob).error());
  // The session ends with this function, so the slow runs and copies that follow do not keep it
  // open; only the work hold is carried on.
  return Found{std::move(blob).value(), commands::begin_profile_work(*session)};
}

}  // namespace

Result<OfficeEditResult, std::string> change_office_document(shell::AppHandle& app, AppState& state,
                                                             const std::string& workspace_id,
                                                             const std::string& resource_id,
                                                             const ChangeRequest& request) {
  auto found = look_up(app, state, workspace_id, resource_id, request.prefix);
  if (!found) return err(std::move(found).error());
  const OfficeBlob* blob = &found->blob;
  const fs::path& doc = blob->path;
  if (!has_office_extension(blob->name)) {
    return refusal(request.operation, "unsupported_extension",
                   fmt::format("仅支持 {} ;文件 {} 不在范围内", ".docx / .xlsx / .pptx", blob->name));
  }
  auto exe = locate_docwright_binary();
  if (!exe) return refusal(request.operation, "unavailable", kUnavailable);
  // The deadline counts for each run separately, so a whole change can take several times
  // request.timeout.
  DocWright dw{*exe, request.timeout};

  // The named variable holds the lock until the function returns, the row update included.
  auto hold = DocumentLock::acquire(doc);
  docwright_close(dw, doc);
  auto backup = backup_office_file(doc);
  if (!backup) return refusal(request.operation, "backup_failed", backup.error());

  OfficeEditResult result;
  result.operation = request.operation;
  // Set as soon as the copy exists, so later exits report it unless keep_unchanged has deleted the
  // file.
  result.backup_path = backup->string();
  // A change that did not happen keeps no copy: on a nearly full disk each
  // attempt would take a document's size, and the document is as it was.
  auto keep_unchanged = [&] {
    if (!same_file_bytes(*backup, doc)) return false;
    std::error_code ec;
    // The path is cleared only when the file was really removed; a copy that could not be deleted
    // is still reported to the caller.
    if (fs::remove(*backup, ec)) result.backup_path.reset();
    result.unchanged = true;
    result.restored = true;
    return true;
  };
  // Returns a copy of result as it stands, so undo or keep_unchanged must run before it for their
  // flags to reach the caller. Counts and item results already set are kept.
  auto fail = [&](std::string reason, std::string detail) {
    result.ok = false;
    result.reason = std::move(reason);
    result.detail = std::move(detail);
    return result;
  };
  auto undo = [&] {
    // Copies back only when the bytes differ. If that copy fails, restored stays false and
    // backup_path still names the good copy.
    if (!keep_unchanged()) result.restored = restore_office_backup(*backup, doc);
  };

  auto hits = docwright_query(dw, doc, request.find_text);
  if (!hits) {
    // No edit command has been sent yet, so no copy back is tried; should the bytes differ all the
    // same, the backup and its path remain.
    keep_unchanged();
    return fail(hits.error().kind, hits.error().detail);
  }

  json::Array commands;
  for (const auto& hit : *hits) {
    // A hit may yield no command, so the list can be empty even when the query found something.
    if (auto command = request.command_for(hit)) commands.push_back(std::move(*command));
  }
  if (commands.empty()) {
    docwright_close(dw, doc);
    result.ok = true;
    result.reason = "no_match";
    result.detail = request.no_match_detail;
    return result;
  }

  // Counted before the array is moved into the batch call below.
  result.attempted_count = static_cast<uint32_t>(commands.size());
  auto items = docwright_batch(dw, doc, json::Value(std::move(commands)));
  // Runs whether the batch succeeded or not, and ahead of undo, which reads and may overwrite the
  // document.
  docwright_close(dw, doc);
  if (!items) {
    undo();
    return fail(items.error().kind, items.error().detail);
  }
  // Tallied before the items are moved into result. One success is enough for ok: with 3 of 5
  // commands done, the counts are 3 and 5, the document keeps the 3 changes, and the backup stays.
  for (const auto& item : *items) result.changed_count += item.success ? 1 : 0;
  result.results = std::move(items).value();
  if (result.changed_count == 0) {
    // undo sets result.unchanged, which chooses the detail text on the next line.
    undo();
    return fail("all_failed", result.unchanged ? "batch 所有命令均失败,文档没有改动" : "batch 所有命令均失败,已从备份恢复");
  }
  result.ok = true;
  stop_point(kStopBeforeRowUpdate);
  // The row takes the changed file's size and time, as after any other
  // write, in the profile the change began in; the change itself stands
  // even when the row cannot be updated (the collection at the next open
  // puts a size that differs right).
  auto stamped = commands::finish_in_profile(app, state, found->work, [&](sqlite::Connection& db) {
    return store::reread_resource_metadata_in(db, found->work.profile_dir, workspace_id, resource_id);
  });
  if (!stamped) {
    log::warn("office", "edit_office: 更新修改时间失败: {}", stamped.error());
  }
  return result;
}

Result<OfficeEditResult, std::string> edit_office_document(shell::AppHandle& app, AppState& state,
                                                           const std::string& workspace_id,
                                                           const std::string& resource_id,
                                                           const std::string& operation,
                                                           const std::optional<std::string>& find_text,
                                                           const std::optional<std::string>& replace_text,
                                                           const std::optional<bool>& case_sensitive) {
  // Both refusals come before the look-up, so they are returned even for a resource that does not
  // exist.
  if (operation != "find_replace") return refusal(operation, "unsupported_operation", "仅支持 operation='find_replace'");
  if (!find_text || find_text->empty()) return refusal(operation, "invalid_find", "findText 不能为空");
  std::string find = *find_text;
  // Without a replacement text the matches are deleted.
  std::string replacement = replace_text.value_or("");
  bool exact = case_sensitive.value_or(false);
  ChangeRequest request{
      .operation = operation,
      .prefix = "edit_office: ",
      .find_text = find,
      .no_match_detail = std::nullopt,
      .command_for = [&](const Hit& hit) -> std::optional<json::Value> {
        // The query's hits are tested again here, since exact is not part of what the query is
        // given.
        if (!hit_matches(hit.text, find, exact)) return std::nullopt;
        std::string changed = replace_all_matches(hit.text, find, replacement, exact);
        // A replacement that leaves the text as it was, such as "Foo" by "Foo", sends no command
        // and is not counted as attempted.
        if (changed == hit.text) return std::nullopt;
        json::Object props;
        // The hit's whole new text is sent, not just the replaced part: "Old old" with find "old"
        // and replacement "new" sends "new new", or "Old new" when exact.
        props.set("text", changed);
        props.set("value", changed);
        json::Object command;
        command.set("command", "set");
        command.set("path", hit.path);
        command.set("props", std::move(props));
        return json::Value(std::move(command));
      },
  };
  return change_office_document(app, state, workspace_id, resource_id, request);
}

}  // namespace kw::office
