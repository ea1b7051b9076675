// The list of files on the clipboard, and of files dropped on the window.
//
// Only a host with a display has a clipboard; it registers its reader as the
// managed state `Clipboard`. Without one (headless, serve) the list is empty.
//
// Both lists come from another program and are bounded before anything else
// sees them: an entry longer than any path, more entries than an import can
// take, or more bytes than a list of that many paths needs are left out and
// reported, so that a list of one 50 MB "path" costs a scan and not the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/record.h"

namespace kw::platform {

// Why an entry of a list was not read as a local path.
inline constexpr std::string_view kNotLocal = "not-local";  // a "file:" address on another host
inline constexpr std::string_view kTooLong = "too-long";    // longer than any path can be

struct LeftOutEntry {
  std::string entry;  // the entry as shown to the person (an excerpt when it is long)
  std::string reason;
  static constexpr std::string_view record_name = "LeftOutEntry";
  static auto fields() {
    return std::tuple{records::field("entry", &LeftOutEntry::entry), records::field("reason", &LeftOutEntry::reason)};
  }
};

struct FileList {
  std::vector<std::string> paths;
  std::vector<LeftOutEntry> left_out;
  // Entries past the list's bounds (count or bytes), not read at all.
  uint64_t over_limit = 0;
  static constexpr std::string_view record_name = "FileList";
  static auto fields() {
    return std::tuple{records::field("paths", &FileList::paths), records::field("leftOut", &FileList::left_out),
                      records::field("overLimit", &FileList::over_limit)};
  }
};

struct FileListBounds {
  size_t entry_bytes = 16 * 1024;  // a path of PATH_MAX bytes, every byte percent-encoded, and then some
  size_t entries = 200'000;        // as many as a folder expansion lists
  size_t total_bytes = 16 * 1024 * 1024;
};

struct Clipboard {
  // The copied files, or the failure's diagnostic text.
  std::function<Result<FileList, std::string>()> read_files;
};

// The "file:" entries of a text/uri-list (RFC 2483: CRLF or LF lines, "#"
// comments) that name local files: no host, or "localhost". Other schemes and
// malformed entries are passed over; entries on another host and entries past
// the bounds are reported.
FileList files_from_uri_list(std::string_view text, const FileListBounds& bounds = {});

// The same for x-special/gnome-copied-files: a first line "copy" or "cut",
// then one URI per line. Nullopt when the first line is neither, as when an
// owner answers every target with a plain uri-list.
std::optional<FileList> files_from_gnome_copied_files(std::string_view text, const FileListBounds& bounds = {});

}  // namespace kw::platform
