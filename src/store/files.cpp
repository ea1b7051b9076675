/*
 * Turns ids and names into paths below a profile, and writes, copies and renames the files there.
 * Text that replaces a file goes through `write_temp_sibling` and a rename. A replacing copy runs
 * from `open_copy` through `fill_new_file` and `fill_copy` to a rename in `fill_and_place`,
 * working on an open folder descriptor so that its steps act in the same folder. Names of
 * temporaries and of backups are built by one function and recognised by another that relies on
 * the same layout, so the two sides have to change together.
 */
#include "store/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/stop_point.h"
#include "common/unicode_text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "store/copy_faults.h"
#include "json/writer.h"

namespace kw::store {

// Joining an absolute path would discard the base, so leading slashes are dropped first: a `rel`
// of `/a/b` ends up at `<base>/a/b`. An empty `rel` returns early because joining an empty path
// would add a trailing slash.
fs::path workspace_path(const fs::path& profile_dir, std::string_view workspace_id, std::string_view rel) {
  fs::path base = profile_dir / "workspaces" / fs::path(workspace_id).relative_path();
  if (rel.empty()) return base;
  return base / fs::path(rel).relative_path();
}

// Works byte by byte and keeps the length: `a/b:c` becomes `a_b_c`. Different names can therefore
// end up the same, and a second pass changes nothing.
std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Where `char` is signed, the bytes of a non-ASCII character are negative and would count as
    // control characters without this cast.
    auto c = static_cast<unsigned char>(ch);
    bool replaced = c < 0x20 || ch == '"' || ch == '*' || ch == '/' || ch == ':' || ch == '<' || ch == '>' ||
                    ch == '?' || ch == '\\' || ch == '|';
    out += replaced ? '_' : ch;
  }
  // These two names mean the folder itself and its parent, so they cannot name a file.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

// The limit counts bytes, not characters. Since `sanitize_file_name` keeps the length, checking
// the raw name also covers the stored one.
MutResult<void> check_storable_name(std::string_view name) {
  if (name.size() <= kMaxStoredNameBytes) return {};
  return err(MutationError::validation(fmt::format("name is {} bytes long; a file or folder name may be at most {} bytes",
                                                   name.size(), kMaxStoredNameBytes)));
}

namespace {

bool one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

}  // namespace

// The first test that matches decides, by MIME type or by extension, so the order of the tests is
// part of the result.
std::string classify_resource_kind(std::string_view kind, std::string_view name,
                                   const std::optional<std::string>& mime_type) {
  if (kind == "folder") return "folder";
  auto dot = name.rfind('.');
  // A name without a dot, or one ending in a dot, gives an empty extension, which matches none of
  // the lists; the MIME type then decides alone.
  std::string ext = dot == std::string_view::npos ? std::string() : lower_full(name.substr(dot + 1));
  std::string mime = mime_type ? lower_full(*mime_type) : std::string();
  if (ext == "md" || contains(mime, "markdown")) return "markdown";
  if (contains(mime, "pdf") || ext == "pdf") return "pdf";
  if (starts_with(mime, "image/") || one_of(ext, {"jpg", "png", "gif", "bmp", "svg", "jpeg", "webp"})) return "image";
  if (starts_with(mime, "audio/") || one_of(ext, {"mp3", "wav", "m4a", "aac", "flac"})) return "audio";
  if (starts_with(mime, "video/") || one_of(ext, {"mp4", "mov", "avi", "mkv", "webm"})) return "video";
  if (contains(mime, "presentation") || one_of(ext, {"ppt", "key", "pptx"})) return "presentation";
  if (contains(mime, "spreadsheet") || one_of(ext, {"xls", "csv", "xlsx"})) return "spreadsheet";
  // Has to follow the presentation and spreadsheet tests: the MIME types of pptx and xlsx files
  // contain `officedocument`, and would match `document` here.
  if (contains(mime, "word") || contains(mime, "document") || one_of(ext, {"doc", "wps", "txt", "docx"}))
    return "document";
  return "other";
}

std::string blob_dir_rel(std::string_view resource_id) { return std::string(kBlobsDir) + std::string(resource_id); }

std::string blob_rel_path(std::string_view resource_id, std::string_view name) {
  return blob_dir_rel(resource_id) + "/" + sanitize_file_name(name);
}

std::string manifest_rel_path(std::string_view resource_id) {
  return std::string(kManifestsDir) + std::string(resource_id) + ".json";
}

std::string stored_stem(std::string_view stored_name) { return fs::path(stored_name).stem().string(); }

// Only the stem is cut, never the tail, since the tail is what tells a derived file apart. A tail
// that fills the limit by itself comes back without any stem.
std::string derived_name(std::string_view stem, std::string_view tail) {
  size_t room = tail.size() < kMaxStoredNameBytes ? kMaxStoredNameBytes - tail.size() : 0;
  return std::string(cut_at_char_boundary(stem, room)) + std::string(tail);
}

// The reverse of `derived_name`: it builds the name again from `stem` and the tail found, and
// compares. A stem that was cut to fit is thus recognised too, while `rep` does not claim a file
// derived from `report`. The result points into `name` and must not outlive it.
std::optional<std::string_view> derived_tail(std::string_view name, std::string_view stem, std::string_view marker) {
  // The temporary sibling of a backup carries the backup's marker as well, so it is ruled out
  // before the marker is looked for.
  if (is_temp_file_name(name)) return std::nullopt;
  auto at = name.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tail = name.substr(at);
  if (derived_name(stem, tail) != name) return std::nullopt;
  return tail;
}

// Answers where the stored file belongs, and may rename on the way: when nothing has the expected
// name and the folder holds exactly one regular file besides temporaries, that file is given the
// name. The path is returned even if no file ends up there, so the caller still has to handle a
// failed open.
fs::path resolve_blob_path(const fs::path& profile_dir, std::string_view workspace_id, std::string_view resource_id,
                           std::string_view name) {
  fs::path expected = workspace_path(profile_dir, workspace_id, blob_rel_path(resource_id, name));
  std::error_code ec;
  // `symlink_status` does not follow links, so a link whose target is missing still counts as
  // holding the name.
  if (fs::exists(fs::symlink_status(expected, ec))) return expected;
  fs::directory_iterator it(expected.parent_path(), ec);
  if (ec) return expected;
  std::optional<fs::path> lone;
  size_t files = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->path(), type_ec) || type_ec) continue;
    std::string file_name = it->path().filename().native();
    if (is_temp_file_name(file_name) || is_tool_temp_name(file_name)) continue;
    ++files;
    lone = it->path();
  }
  // With two or more candidates there is no telling which is the stored file, so none is touched.
  // A failed rename is not reported.
  if (files == 1 && *lone != expected) fs::rename(*lone, expected, ec);
  return expected;
}

namespace {

// Backups and snapshots take the stored file's new name, so they stay
// listed and restorable. One whose new name is taken keeps its old one:
// nothing is ever replaced.
void rename_derived_files(const fs::path& dir, const std::string& old_safe, const std::string& new_safe) {
  std::string old_stem = stored_stem(old_safe);
  std::string new_stem = stored_stem(new_safe);
  // A change of extension alone, such as `notes.txt` to `notes.md`, leaves the stem and so the
  // derived names as they are.
  if (old_stem == new_stem) return;
  // Names are collected first and renamed after the scan, because a folder that changes while it
  // is read may show an entry twice or not at all.
  std::vector<std::pair<std::string, std::string>> renames;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    // The stored file already has its new name, which may itself look like a derived one.
    if (name == new_safe) continue;
    for (std::string_view marker : {kBackupMarker, kSnapshotMarker}) {
      if (auto tail = derived_tail(name, old_stem, marker)) {
        // With `notes.md` renamed to `plan.md`, the stem `notes` before the marker becomes `plan`,
        // and everything from the marker on is kept.
        renames.emplace_back(name, derived_name(new_stem, *tail));
        break;
      }
    }
  }
  for (const auto& [from, to] : renames) {
    if (!fs::exists(fs::symlink_status(dir / to, ec))) (void)rename_into_place(dir / from, dir / to);
  }
}

}  // namespace

// Can be called again after it succeeded: the old name is then missing and the new one present,
// which counts as done.
MutResult<void> rename_blob_file(const fs::path& profile_dir, std::string_view workspace_id,
                                 std::string_view resource_id, std::string_view old_name, std::string_view new_name) {
  std::string old_safe = sanitize_file_name(old_name);
  std::string new_safe = sanitize_file_name(new_name);
  // Names that differ only in replaced characters share one file: `a:b` and `a?b` are both stored
  // as `a_b`.
  if (old_safe == new_safe) return {};
  fs::path dir = workspace_path(profile_dir, workspace_id, blob_dir_rel(resource_id));
  fs::path old_path = dir / old_safe;
  fs::path new_path = dir / new_safe;
  std::error_code ec;
  bool old_exists = fs::exists(fs::symlink_status(old_path, ec));
  if (!old_exists) {
    // With neither name present, the file may lie there under a third name, and
    // `resolve_blob_path` moves a lone one to the new name.
    if (!fs::exists(fs::symlink_status(new_path, ec))) (void)resolve_blob_path(profile_dir, workspace_id, resource_id, new_name);
    return {};
  }
  // Backups and snapshots live beside the stored file: a name one of them
  // holds is refused, never taken over (looked at first too, for a file
  // system whose rename cannot refuse to replace).
  auto taken = [&new_safe] {
    return err(MutationError::validation(fmt::format(
        "another file of this resource is already named '{}' (a backup or snapshot); choose another name", new_safe)));
  };
  if (fs::exists(fs::symlink_status(new_path, ec))) return taken();
  if (auto rec = rename_into_place(old_path, new_path)) {
    // `directory_not_empty` comes from the plain rename that `rename_into_place` falls back to,
    // when a folder holds the name.
    if (rec == std::errc::file_exists || rec == std::errc::directory_not_empty) return taken();
    return err(MutationError::io(rec));
  }
  // Comes after the stored file has moved; a derived file that cannot be renamed does not make the
  // call fail.
  rename_derived_files(dir, old_safe, new_safe);
  return {};
}

// Merges into a target that exists, replacing files of the same name. The first error ends the
// copy and leaves what was copied so far for the caller to remove.
std::error_code copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return ec;
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    fs::path dest = target / it->path().filename();
    // `is_directory` follows links, hence the second test: it keeps the recursion from entering a
    // linked folder, which could lead back to its own parent. A link to a file is copied as that
    // file's content, and a link to a folder ends in `is_a_directory` from `open_copy_source`.
    bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    if (ec) return ec;
    if (is_dir) {
      ec = copy_dir_recursive(it->path(), dest);
    } else {
      ec = copy_file_whole(it->path(), dest, true);
    }
    if (ec) return ec;
  }
  return ec;
}

namespace {

// `extra_flags` decides what happens to a file already there: O_TRUNC empties it, O_EXCL makes the
// open fail.
std::error_code write_bytes(const fs::path& path, const char* data, size_t size, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644));
  if (fd.get() < 0) return std::error_code(errno, std::generic_category());
  if (auto ec = write_all(fd.get(), std::string_view(data, size))) return ec;
  // The result of the close is passed on, because some file systems report a failed write only
  // then.
  return fd.close();
}

}  // namespace

// A file system that cannot refuse to replace (EINVAL) gets a plain rename,
// which still fails on a folder that holds anything.
std::error_code rename_into_place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // If this rename fails as well, errno holds its error, and that is the one returned below.
  if (errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

Result<std::unique_ptr<BlobStaging>, std::error_code> BlobStaging::begin(const fs::path& workspace_dir) {
  // Staging lies below the blobs folder so that a finished folder can be moved out by one rename
  // within the same file system.
  fs::path root = workspace_dir / kBlobsDir / (".staging-" + new_uuid_v4());
  std::error_code ec;
  fs::create_directories(root, ec);
  for (size_t slot = 0; !ec && slot < kSlots; ++slot) fs::create_directory(root / std::to_string(slot), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return err(ec);
  }
  return std::unique_ptr<BlobStaging>(new BlobStaging(workspace_dir, std::move(root)));
}

// Folders that `write` has published were moved out of `root_`, so this removes just the slots and
// what failed writes left in them.
BlobStaging::~BlobStaging() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// The resource's folder is filled in staging and moved as a whole, so the target never shows up
// without its complete file. The target's parent exists because `begin` made the staging folder
// below it.
std::error_code BlobStaging::write(std::string_view resource_id, std::string_view stored_name,
                                   std::span<const uint8_t> bytes, size_t slot) const {
  // The remainder lets a caller pass any running number as `slot`.
  fs::path staged = root_ / std::to_string(slot % kSlots) / resource_id;
  fs::path target = workspace_dir_ / blob_dir_rel(resource_id);
  std::error_code ec;
  fs::create_directory(staged, ec);
  if (!ec) ec = write_file(staged / stored_name, bytes);
  if (!ec) ec = rename_into_place(staged, target);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
  }
  return ec;
}

// Writes in place: the old content is gone as soon as the file is opened. `replace_file` is the
// one that keeps it until the new text is complete.
std::error_code write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  return write_bytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), O_TRUNC);
}

std::error_code write_file(const fs::path& path, std::string_view text) {
  return write_bytes(path, text.data(), text.size(), O_TRUNC);
}

bool is_temp_file_name(std::string_view file_name) { return file_name.find(kTempMarker) != std::string_view::npos; }

// Matches a dot, at least one character, the marker and then a fixed number of characters,
// whatever those are. The size test also keeps the subtraction below from wrapping.
bool is_tool_temp_name(std::string_view name) {
  size_t tail = kToolTempMarker.size() + kToolTempRandomChars;
  return name.size() > 1 + tail && name.front() == '.' &&
         name.substr(name.size() - tail, kToolTempMarker.size()) == kToolTempMarker;
}

// Reads back what `temp_sibling_path` wrote between the marker and the UUID. The UUID has hyphens
// of its own, so the first one ends the stamp. A temporary made with an empty stamp gives an empty
// string, not nullopt.
std::optional<std::string> temp_file_stamp(std::string_view file_name) {
  auto at = file_name.rfind(kTempMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = file_name.substr(at + kTempMarker.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

// Dropping punctuation also drops hyphens, which `temp_file_stamp` needs in order to find where
// the stamp ends: `10:20:30Z` becomes `102030Z`.
std::string file_name_stamp(std::string_view time_text) {
  std::string out;
  for (char c : time_text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

namespace {

// The name part of a temporary sibling's name: the stored name, cut so that
// the name with its suffix fits a folder entry.
std::string_view temp_name_part(std::string_view stored_name, size_t suffix_bytes) {
  size_t room = suffix_bytes < kMaxStoredNameBytes ? kMaxStoredNameBytes - suffix_bytes : 0;
  return cut_at_char_boundary(stored_name, room);
}

}  // namespace

bool is_temp_of(std::string_view temp_name, std::string_view stored_name) {
  auto at = temp_name.rfind(kTempMarker);
  if (at == std::string_view::npos) return false;
  // The length of the suffix is taken from the temporary name itself, so the stored name is cut
  // just as it was when that name was built.
  return temp_name.substr(0, at) == temp_name_part(stored_name, temp_name.size() - at);
}

// The sibling shares the folder of `path`, so a later rename over it stays within one file system.
fs::path temp_sibling_path(const fs::path& path, std::string_view stamp) {
  std::string suffix = std::string(kTempMarker) + std::string(stamp) + "-" + new_uuid_v4();
  return path.parent_path() / (std::string(temp_name_part(path.filename().native(), suffix.size())) + suffix);
}

// On success the file belongs to the caller, who has to rename or remove it.
Result<fs::path, std::error_code> write_temp_sibling(const fs::path& path, std::string_view text,
                                                     std::string_view stamp) {
  fs::path temp = temp_sibling_path(path, stamp);
  if (auto ec = write_bytes(temp, text.data(), text.size(), O_EXCL)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(ec);
  }
  return temp;
}

std::error_code replace_file(const fs::path& path, std::string_view text) {
  auto temp = write_temp_sibling(path, text, "");
  if (!temp) return temp.error();
  std::error_code ec;
  // The rename swaps old for new in one step, so a reader that opens `path` gets one whole text or
  // the other.
  fs::rename(*temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(*temp, ignored);
  }
  return ec;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `bytes`, honouring the room a fault test left as a full
// disk would: what fits, then "No space left on device".
std::error_code write_with_room(int fd, std::string_view bytes) {
  // Without installed faults the room equals the size, and this is a plain `write_all`.
  CopyFaults* faults = installed_copy_faults();
  size_t room = faults ? faults->room(bytes.size()) : bytes.size();
  if (auto ec = write_all(fd, bytes.substr(0, room))) return ec;
  if (room < bytes.size()) return std::make_error_code(std::errc::no_space_on_device);
  return {};
}

// Every byte of `from_fd` written to `to_fd`, the count compared with the
// source's size and with what `to_fd` holds: a copy that some layer cut
// short without saying so is caught here, never placed.
std::error_code fill_copy(int from_fd, int to_fd) {
  struct stat from_st {};
  if (::fstat(from_fd, &from_st) != 0) return last_error();
  // Sized to the file, and left unset: most stored files are small, and
  // clearing a large buffer for each of ten thousand cost more than the
  // copies.
  const size_t capacity = static_cast<size_t>(
      std::clamp<uint64_t>(static_cast<uint64_t>(std::max<off_t>(from_st.st_size, 0)) + 1, 4096, 256 * 1024));
  // A 100-byte file gets 4,096 bytes, one of 10,000 bytes gets 10,001, and one of 1 MiB gets the
  // upper bound of 262,144.
  std::unique_ptr<char[]> buffer(new char[capacity]);
  uint64_t copied = 0;
  // Reads until the end of the file rather than up to the size seen above, so a source that grew
  // in the meantime is noticed as well.
  while (true) {
    ssize_t n = ::read(from_fd, buffer.get(), capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    if (auto ec = write_with_room(to_fd, std::string_view(buffer.get(), static_cast<size_t>(n)))) return ec;
    copied += static_cast<uint64_t>(n);
  }
  struct stat to_st {};
  if (::fstat(to_fd, &to_st) != 0) return last_error();
  // The first comparison fails when the source changed its size during the copy, the second when
  // the target holds more or less than was written. The target therefore has to be empty at the
  // start.
  if (copied != static_cast<uint64_t>(from_st.st_size) || static_cast<uint64_t>(to_st.st_size) != copied)
    return std::make_error_code(std::errc::io_error);
  return {};
}

// Inode numbers are unique only within one device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder still names the file open as `fd`: another
// process may have put something else there since the file was made.
bool still_names(int dir_fd, std::string_view name, int fd) {
  struct stat named {}, held {};
  std::string n(name);
  // Links are not followed, so a link to the open file, put under its name, does not pass for the
  // file.
  return ::fstatat(dir_fd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         same_file(named, held);
}

void tell_faults_temp_made(int dir_fd, std::string_view temp_name) {
  CopyFaults* faults = installed_copy_faults();
  if (!faults) return;
  std::error_code ec;
  // The descriptor's entry in /proc is a link to the folder's path. If it cannot be read, the
  // faults are told an empty path.
  fs::path folder = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(dir_fd), ec);
  faults->temp_made(folder, temp_name);
}

UniqueFd make_new_file(int dir_fd, std::string_view name) {
  std::string n(name);
  // O_EXCL makes a taken name an error, even if a dangling link holds it, so the descriptor always
  // belongs to a file made here.
  return UniqueFd(::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// A bare file name has an empty parent, which cannot be opened; `.` stands for the current folder.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Result<UniqueFd, std::error_code> open_copy_source(const fs::path& from) {
  // Without waiting: a pipe put where a file was expected must not hang the copy.
  UniqueFd fd(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return err(last_error());
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so what was checked is also what
  // gets read.
  if (::fstat(fd.get(), &st) != 0) return err(last_error());
  if (S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return err(std::make_error_code(std::errc::invalid_argument));
  return fd;
}

Result<UniqueFd, std::error_code> open_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return err(last_error());
  return fd;
}

// A file system that cannot refuse to replace (EINVAL) gets a plain rename,
// which still fails on a folder that holds anything.
std::error_code rename_in_folder(int dir_fd, std::string_view from, std::string_view to, bool replace) {
  std::string f(from), t(to);
  if (replace) return ::renameat(dir_fd, f.c_str(), dir_fd, t.c_str()) == 0 ? std::error_code() : last_error();
  if (::renameat2(dir_fd, f.c_str(), dir_fd, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL && ::renameat(dir_fd, f.c_str(), dir_fd, t.c_str()) == 0) return {};
  return last_error();
}

namespace {

// With `Later` the bytes may still be in memory when the copy returns; `sync_file_system` or
// `sync_file_in` brings them to disk.
enum class Sync { Now, Later };

// Fills the new, empty file `file` (named `name` in the folder) with a whole
// copy, synced unless the caller syncs a batch later, and closes it. On
// failure the name goes, if it still names that file.
std::error_code fill_new_file(int from_fd, int dir_fd, UniqueFd file, std::string_view name, Sync sync) {
  tell_faults_temp_made(dir_fd, name);
  std::error_code ec = fill_copy(from_fd, file.get());
  if (!ec && sync == Sync::Now && ::fsync(file.get()) != 0) ec = last_error();
  // Asked while the file is still open: once it is closed and unlinked, its inode number could be
  // given to another file and the comparison would mislead.
  bool ours = still_names(dir_fd, name, file.get());
  // The copy itself went well here, but the name leads to another file or to none, so placing it
  // would place something else.
  if (!ec && !ours) ec = std::make_error_code(std::errc::file_exists);
  if (!ec) ec = file.close();
  // A drive that turned read-only refuses the removal as well (a test
  // makes it so through the fault seam); the caller learns of what is left.
  if (ec && ours && !copy_fault(CopyFaults::Step::RemoveTemp)) ::unlinkat(dir_fd, std::string(name).c_str(), 0);
  return ec;
}

}  // namespace

// The order is what makes the copy durable: the bytes are synced before the rename, so a power
// loss cannot leave the final name on an unfinished file, and the folder is synced after it to
// keep the new name. An error from that last sync is returned with the copy already in place.
std::error_code fill_and_place(int from_fd, int dir_fd, UniqueFd temp, std::string_view temp_name,
                               std::string_view name, bool replace) {
  if (auto ec = fill_new_file(from_fd, dir_fd, std::move(temp), temp_name, Sync::Now)) return ec;
  stop_point(kStopCopyUnplaced);
  if (auto ec = rename_in_folder(dir_fd, temp_name, name, replace)) {
    ::unlinkat(dir_fd, std::string(temp_name).c_str(), 0);
    return ec;
  }
  return ::fsync(dir_fd) == 0 ? std::error_code() : last_error();
}

namespace {

// A copy's source, the folder of its target and a new temporary sibling of
// the target, opened.
struct OpenedCopy {
  UniqueFd source;
  UniqueFd dir;
  UniqueFd temp;
  std::string temp_name;
};

Result<OpenedCopy, std::error_code> open_copy(const fs::path& from, const fs::path& to) {
  // The source and the folder are opened before the temporary file is made, so a missing source or
  // folder leaves nothing to remove.
  auto source = open_copy_source(from);
  if (!source) return err(source.error());
  auto dir = open_folder(folder_of(to));
  if (!dir) return err(dir.error());
  std::string temp_name = temp_sibling_path(to, "").filename().native();
  UniqueFd temp = make_new_file(dir->get(), temp_name);
  if (!temp.valid()) return err(last_error());
  return OpenedCopy{std::move(*source), std::move(*dir), std::move(temp), std::move(temp_name)};
}

}  // namespace

// With `replace` false, a `to` that already exists is reported by the final rename, after the
// whole copy was made; its temporary file is then removed.
std::error_code copy_file_whole(const fs::path& from, const fs::path& to, bool replace) {
  auto c = open_copy(from, to);
  if (!c) return c.error();
  return fill_and_place(c->source.get(), c->dir.get(), std::move(c->temp), c->temp_name, to.filename().native(),
                        replace);
}

namespace {

// Fills the file under its final name, with no temporary in between. Others can see it while it
// grows, but a file already there is never overwritten.
std::error_code copy_into_new_file(int from_fd, const fs::path& to, Sync sync) {
  auto dir = open_folder(folder_of(to));
  if (!dir) return dir.error();
  UniqueFd made = make_new_file(dir->get(), to.filename().native());
  if (!made.valid()) return last_error();
  return fill_new_file(from_fd, dir->get(), std::move(made), to.filename().native(), sync);
}

}  // namespace

std::error_code copy_to_new_file(const fs::path& from, const fs::path& to) {
  auto source = open_copy_source(from);
  if (!source) return source.error();
  return copy_into_new_file(source->get(), to, Sync::Now);
}

// `from_fd` is read from its current position, so it has to stand at the start: otherwise the
// count falls short of the file's size and `fill_copy` answers `io_error`.
std::error_code copy_to_new_file_unsynced(int from_fd, const fs::path& to) {
  return copy_into_new_file(from_fd, to, Sync::Later);
}

// The temporary keeps its name on success; renaming and syncing it are left to the caller.
std::error_code fill_unsynced(int from_fd, int dir_fd, UniqueFd temp, std::string_view temp_name) {
  return fill_new_file(from_fd, dir_fd, std::move(temp), temp_name, Sync::Later);
}


// Flushes the whole file system that holds `fd`, so one call covers a batch of unsynced copies
// made there.
std::error_code sync_file_system(int fd) { return ::syncfs(fd) == 0 ? std::error_code() : last_error(); }

std::error_code sync_file_in(int dir_fd, std::string_view name) {
  std::string n(name);
  // Syncing acts on the file and not on the descriptor that wrote it, so opening it again for
  // reading is enough.
  UniqueFd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return ::fdatasync(fd.get()) == 0 ? std::error_code() : last_error();
}

// Syncing a file does not promise that its name survives a power loss; names made or renamed in a
// folder need this call on the folder.
std::error_code sync_folder(const fs::path& folder) {
  auto dir = open_folder(folder);
  if (!dir) return dir.error();
  return ::fsync(dir->get()) == 0 ? std::error_code() : last_error();
}

std::string manifest_text(const ResourceManifest& m) {
  json::Value v = records::Kind<ResourceManifest>::to_value(m);
  // `o` refers into `v`, so the members set below end up in the text. Their values are fixed and
  // do not depend on `m`.
  auto& o = v.as_object();
  json::Object ai;
  ai.set("state", json::Value("none"));
  json::Object security;
  security.set("state", json::Value("plain"));
  o.set("ai", json::Value(std::move(ai)));
  o.set("security", json::Value(std::move(security)));
  o.set("sensitivity", json::Value("internal"));
  return json::to_pretty_text(v);
}

MutResult<void> write_resource_manifest(const fs::path& path, const ResourceManifest& m) {
  std::error_code ec;
  // A bare file name has no folder to create, and `create_directories` would fail on an empty
  // path.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(MutationError::io(ec));
  }
  // Written beside and renamed over the old one, so that a kill at any
  // moment leaves the old manifest or the new one, never a truncated one.
  if (auto wec = replace_file(path, manifest_text(m))) return err(MutationError::io(wec));
  return {};
}

namespace {

// The members a manifest is compared by. A stored file's size and the
// row's time change without the manifest being written again (text
// writes, child counts), so they are left out: a move or rename changes
// the others, and rewrites the manifest after its commit.
template <class Visit>
void for_each_row_member(Visit&& visit) {
  auto compared = [&](std::string_view key) {
    if (key != "size" && key != "updated_at") visit(key);
  };
  // Visits the keys in the order in which `fields()` lists them, which `manifest_digest` relies
  // on.
  std::apply([&](const auto&... f) { (compared(f.key), ...); }, ResourceManifest::fields());
}

}  // namespace

// Looks only at the row's own members, so extra ones in the file make no difference.
bool manifest_describes(const json::Value& file, const ResourceManifest& row) {
  if (!file.is_object()) return false;
  json::Value expected = records::Kind<ResourceManifest>::to_value(row);
  bool same = true;
  for_each_row_member([&](std::string_view key) {
    const json::Value* held = file.get(key);
    const json::Value* want = expected.get(key);
    // If either side lacks the member, the pointers are compared instead: both null counts as
    // equal, one null as different.
    same = same && (held && want ? *held == *want : held == want);
  });
  return same;
}

// Two manifests with the same compared members get the same digest, whatever the order of members
// in their files. `std::hash` promises equal results only within one run of the program, so a
// digest is not fit to be stored.
std::optional<uint64_t> manifest_digest(const json::Value& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  std::string members;
  for_each_row_member([&](std::string_view key) {
    const json::Value* held = manifest.get(key);
    members += key;
    // JSON text cannot begin with the byte 0x01, so a missing member differs from one that holds
    // null or an empty string.
    members += held ? json::to_text(*held) : std::string("\x01");
    members += '\0';
  });
  return std::hash<std::string>{}(members);
}

}  // namespace kw::store
