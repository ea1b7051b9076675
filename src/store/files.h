// The workspace folder of the resource store and the files inside it.
//
//   <profile>/workspaces/<workspace id>/
//     .torva/workspace.json                    workspace manifest
//     .torva/blobs/<resource id>/<safe name>   the stored file of a file resource
//     .torva/blobs/.staging-<uuid>/            a bulk write's staging folders (BlobStaging)
//     .torva/manifests/resources/<id>.json     one manifest per resource
//
// Invariants:
//  1. A blob folder holds nothing but its resource's stored file and, while
//     a write is under way or after one was cut short, temporary files
//     (`is_temp_file_name`, `is_tool_temp_name`: names no stored file can
//     have); a lone other file there can be taken for the stored file
//     (resolve_blob_path).
//  2. Manifests are written whole: sorted keys, two-space indent, no final
//     line break.
//  3. Every path built here stays inside the workspace folder: relative
//     texts are joined as relative paths and stored names are sanitised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/temp_names.h"
#include "records/record.h"
#include "store/mutation_error.h"

namespace kw::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kBlobsDir = ".torva/blobs/";
inline constexpr std::string_view kManifestsDir = ".torva/manifests/resources/";

// <profile>/workspaces/<workspace id>/<rel>; touches nothing.
fs::path workspace_path(const fs::path& profile_dir, std::string_view workspace_id, std::string_view rel = {});

// Control characters and " * / : < > ? \ | become "_"; "." and ".." become
// "_" and "__", so a stored name always names one entry of its folder.
std::string sanitize_file_name(std::string_view name);

// The longest name a folder entry may have on the file systems the store
// lives on (NAME_MAX). A stored name is as long as the name it comes from,
// and the store's own temporary names are cut to fit (temp_sibling_path),
// so a resource name of at most this many bytes can always be stored.
inline constexpr size_t kMaxStoredNameBytes = 255;
// Refuses, as a validation error naming its length, a name that no folder
// entry can hold; checked before anything is written.
MutResult<void> check_storable_name(std::string_view name);

// One of folder, markdown, pdf, image, audio, video, presentation,
// spreadsheet, document, other.
std::string classify_resource_kind(std::string_view kind, std::string_view name,
                                   const std::optional<std::string>& mime_type);

std::string blob_dir_rel(std::string_view resource_id);
std::string blob_rel_path(std::string_view resource_id, std::string_view name);
std::string manifest_rel_path(std::string_view resource_id);

// Temporary siblings are named "<name>:kw-tmp-<stamp>-<uuid>"; the stamp
// is empty or names the write (see write_temp_sibling). A long name is cut
// (at a character boundary) so the whole fits kMaxStoredNameBytes. The ':'
// makes the name one no stored file can have (common/temp_names.h).
using kw::kTempMarker;
bool is_temp_file_name(std::string_view file_name);
// The office tool's replacement of a document: "." + the document's name
// (cut to fit) + ":docwright-" + six characters.
bool is_tool_temp_name(std::string_view file_name);
// Whether the temporary file of that name is a sibling made for the stored
// name (its name part is the stored name, cut as temp_sibling_path cuts it).
bool is_temp_of(std::string_view temp_name, std::string_view stored_name);
// The stamp of a temporary file's name; nothing for another name.
std::optional<std::string> temp_file_stamp(std::string_view file_name);
// A time text reduced to letters and digits, usable inside a file name.
std::string file_name_stamp(std::string_view time_text);

// Files the program keeps beside a stored file and names after it,
// "<stem><marker><stamp><extension>": office backups and the snapshots a
// restore takes. The stem is cut (at a character boundary) so the whole
// fits kMaxStoredNameBytes, and they follow the stored file through a
// rename (rename_blob_file).
inline constexpr std::string_view kBackupMarker = ".bak-";
inline constexpr std::string_view kSnapshotMarker = ".pre-restore-";
// The stem of a stored name as such names take it ("a.tar" of "a.tar.gz").
std::string stored_stem(std::string_view stored_name);
// "<stem, cut><tail>", the tail beginning with a marker.
std::string derived_name(std::string_view stem, std::string_view tail);
// The tail (from the marker on) of a name derived from `stem` with
// `marker`; nothing for another name, a temporary one included.
std::optional<std::string_view> derived_tail(std::string_view name, std::string_view stem, std::string_view marker);

// The expected stored-file path; gives a lone regular file of the blob
// folder that name when nothing is at the expected path (temporary files
// are never taken). Never fails.
fs::path resolve_blob_path(const fs::path& profile_dir, std::string_view workspace_id, std::string_view resource_id,
                           std::string_view name);

// Moves a file resource's stored file to its new sanitised name; a name
// another file of its folder holds (a backup, a snapshot) is refused as a
// validation error, and nothing is ever removed.
MutResult<void> rename_blob_file(const fs::path& profile_dir, std::string_view workspace_id,
                                 std::string_view resource_id, std::string_view old_name, std::string_view new_name);

// Copies a folder tree, each file with copy_file_whole (over a file there);
// links are copied as files of their target. The first failure ends the
// copy.
std::error_code copy_dir_recursive(const fs::path& source, const fs::path& target);

// Creates or replaces a file with the bytes.
std::error_code write_file(const fs::path& path, std::span<const uint8_t> bytes);
std::error_code write_file(const fs::path& path, std::string_view text);
// Renames without replacing what is at `to` (EEXIST), or, on a file system
// that cannot refuse to replace, with a plain rename.
std::error_code rename_into_place(const fs::path& from, const fs::path& to);
// A name for a new temporary sibling of `path` that carries `stamp`.
fs::path temp_sibling_path(const fs::path& path, std::string_view stamp);
// Writes the text to a new temporary sibling of `path` whose name carries
// `stamp`; answers its path. Nothing is left behind on failure.
Result<fs::path, std::error_code> write_temp_sibling(const fs::path& path, std::string_view text,
                                                     std::string_view stamp);
// Replaces the file whole: a temporary sibling renamed over it, so a reader
// sees the old text or the new one, never a part.
std::error_code replace_file(const fs::path& path, std::string_view text);
// Copies into place. Every copy of a file to where a person's file or a
// backup of it is kept goes through these: each write is checked, the bytes
// written are compared with the source's size and with what the new file
// holds, the file is synced before it is renamed into place and its folder
// after, and on any failure the old file stays and nothing new is left
// (store/copy_faults.h injects failures for tests). Names are made and
// renamed relative to the opened folder, and the new file is made
// exclusively, never through a link.

// A regular file opened to be copied (a folder, a pipe or a device is
// refused without waiting on it).
Result<UniqueFd, std::error_code> open_copy_source(const fs::path& from);
// A folder opened for the names inside it.
Result<UniqueFd, std::error_code> open_folder(const fs::path& folder);
// Fills the new, empty file `temp` (named `temp_name` in the folder
// `dir_fd`) with a whole copy of `from_fd` and renames it to `name` there:
// over what is there when `replace`, else never over anything
// (std::errc::file_exists). The temporary file goes on failure, unless
// its name no longer names it.
std::error_code fill_and_place(int from_fd, int dir_fd, UniqueFd temp, std::string_view temp_name,
                               std::string_view name, bool replace);
// fill_and_place from the file `from` through a temporary sibling of `to`
// (temp_sibling_path), so that `to` appears only whole; a kill mid-copy
// leaves the temporary file alone (removed by the collection at the next
// open).
std::error_code copy_file_whole(const fs::path& from, const fs::path& to, bool replace);
// A whole, synced copy of `from` as the new file `to`, for a caller that
// puts it in place itself; nothing is left at `to` on failure.
std::error_code copy_to_new_file(const fs::path& from, const fs::path& to);
// Renames within one opened folder: over what is at `to` when `replace`,
// else never over anything (std::errc::file_exists).
std::error_code rename_in_folder(int dir_fd, std::string_view from, std::string_view to, bool replace);

// Copies of many files pay for durability once per batch, not per file (a
// sync waits on the disk, and a sync per file and per folder made a copy of
// thousands of small files wait on it thousands of times): each file is
// written and checked as above under its temporary name, the batch is
// synced together, then renamed into place, then its folders are synced.
// A kill leaves only temporary files; until its caller synced, a copy is
// not yet sure to survive a power cut.

// fill_and_place's fill, without the sync: the temporary file `temp` holds
// a whole, checked copy of `from_fd`, or is gone (unless its name no
// longer names it).
std::error_code fill_unsynced(int from_fd, int dir_fd, UniqueFd temp, std::string_view temp_name);
// A whole copy of the open file `from_fd` as the new file `to` (never over
// anything), durable once its file system is synced; nothing is left at
// `to` on failure. Written in place, without a temporary sibling: for a
// file in a new folder of its own that nobody reads until a commit that
// comes after the sync (a kill leaves part of it there, unnamed by any row).
std::error_code copy_to_new_file_unsynced(int from_fd, const fs::path& to);
// Syncs everything written to the file system that holds `fd` (one sync for
// a batch). The kernel answers an I/O error that any file of that file
// system met since `fd` was opened, so an error names no file:
// sync_file_in tells which.
std::error_code sync_file_system(int fd);
// Syncs the data of the file `name` of the opened folder.
std::error_code sync_file_in(int dir_fd, std::string_view name);
// Syncs a folder's entries (after a rename into it).
std::error_code sync_folder(const fs::path& folder);

// Writes many stored files into one workspace's blob folder. ext4 places a
// new folder by scanning its block groups while it holds the parent folder's
// lock, and the scan lengthens as the area near the parent fills, so blob
// folders made straight in the one blob folder are made one at a time,
// slower and slower. Here each is made in one of a few staging folders
// (different locks, so the scans run side by side) and renamed into place
// whole; the blob folder's lock is then held only for the new entry. The
// staging folders lie inside the blob folder, so a run cut short leaves them
// where orphan collection sets them aside; otherwise they go at destruction.
class BlobStaging {
 public:
  static Result<std::unique_ptr<BlobStaging>, std::error_code> begin(const fs::path& workspace_dir);
  BlobStaging(const BlobStaging&) = delete;
  BlobStaging& operator=(const BlobStaging&) = delete;
  ~BlobStaging();

  // Writes the stored file of `resource_id` under `stored_name` and puts its
  // folder in place; an existing folder of that resource is never replaced.
  // Writers spread over the staging folders by `slot`. Nothing is left in
  // the staging folder on failure.
  std::error_code write(std::string_view resource_id, std::string_view stored_name, std::span<const uint8_t> bytes,
                        size_t slot) const;

 private:
  static constexpr size_t kSlots = 8;
  BlobStaging(fs::path workspace_dir, fs::path root) : workspace_dir_(std::move(workspace_dir)), root_(std::move(root)) {}
  fs::path workspace_dir_;
  fs::path root_;
};

struct ResourceManifest {
  std::optional<int64_t> size;
  std::string id;
  std::string workspace_id;
  std::string kind;
  std::string resource_kind;
  std::string name;
  std::string rel_path;
  std::vector<std::string> tags;
  std::string updated_at;
  std::optional<std::string> parent_id;
  std::optional<std::string> storage_path;
  std::optional<std::string> mime_type;

  static constexpr std::string_view record_name = "ResourceManifest";
  static auto fields() {
    using records::field;
    using M = ResourceManifest;
    return std::tuple{field("size", &M::size),
                      field("id", &M::id),
                      field("workspace_id", &M::workspace_id),
                      field("kind", &M::kind),
                      field("resource_kind", &M::resource_kind),
                      field("name", &M::name),
                      field("rel_path", &M::rel_path),
                      field("tags", &M::tags),
                      field("updated_at", &M::updated_at),
                      field("parent_id", &M::parent_id),
                      field("storage_path", &M::storage_path),
                      field("mime_type", &M::mime_type)};
  }
};

// The manifest's file text, with the constant ai, security and sensitivity
// members.
std::string manifest_text(const ResourceManifest& m);

MutResult<void> write_resource_manifest(const fs::path& path, const ResourceManifest& m);

// Whether a manifest as read from its file says what the row's manifest
// says: every member written from the row holds the row's value, but for
// the size and time, which change without the manifest being rewritten.
// Members not written from the row (the constant ones, an earlier
// program's) are not compared either, so a manifest is rewritten only when
// it names another place, name, kind or tags than its row.
bool manifest_describes(const json::Value& file, const ResourceManifest& row);
// A digest of what manifest_describes compares, taken from a manifest read
// from its file or from `records::Kind<ResourceManifest>::to_value` of a
// row's: equal digests stand for a manifest that describes the row (unequal
// ones by chance only once in 2^64). Nothing for a value that is not an
// object.
std::optional<uint64_t> manifest_digest(const json::Value& manifest);

}  // namespace kw::store
