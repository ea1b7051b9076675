/*
 * Turns clipboard text listing files into local paths, within bounds on entries and bytes. Both
 * formats end in read_uris, which feeds the text line by line to a ListReader; the GNOME form
 * first checks and strips its leading "copy" or "cut" line. Entries that are too long or on
 * another host are reported as left out, and those beyond the bounds are only counted.
 */
#include "platform/clipboard.h"

#include <glib.h>

#include <memory>

#include "common/text.h"

namespace kw::platform {

namespace {

using GText = std::unique_ptr<char, decltype(&g_free)>;

// Calls `each` with every line, without its CR LF or LF.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  // A final newline adds no empty line: "a\nb\n" yields a and b.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// An entry as a person reads it: percent-escapes decoded where that gives
// text, and cut when long.
std::string shown_entry(std::string_view uri) {
  std::string_view start = text::excerpt_start(uri);
  std::string owned(start);
  // GLib needs a terminated string, hence the copy, and returns null for escapes it cannot decode;
  // the raw text is shown then.
  GText decoded(g_uri_unescape_string(owned.c_str(), nullptr), g_free);
  std::string shown = decoded ? decoded.get() : owned;
  return shown + text::cut_note(uri);
}

bool names_this_host(const char* host) {
  return host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
}

class ListReader {
 public:
  explicit ListReader(const FileListBounds& bounds) : bounds_(bounds) {}

  void add(std::string_view uri) {
    // In a URI list, lines starting with "#" are comments; neither they nor empty lines use up an
    // entry.
    if (uri.empty() || uri.front() == '#') return;
    // Once one entry is refused, the rest are too, even smaller ones. With 90 of 100 total bytes
    // used, a 20-byte entry closes the list and a following 5-byte one is only counted.
    if (full_ || entries_ >= bounds_.entries || bytes_ + std::min(uri.size(), bounds_.entry_bytes) > bounds_.total_bytes) {
      full_ = true;
      ++list_.over_limit;
      return;
    }
    ++entries_;
    // An overlong entry uses up an entry but adds no bytes to the total.
    if (uri.size() > bounds_.entry_bytes) return list_.left_out.push_back({shown_entry(uri), std::string(kTooLong)});
    bytes_ += uri.size();
    add_file(uri);
  }

  FileList take() { return std::move(list_); }

 private:
  void add_file(std::string_view uri) {
    std::string owned(uri);
    char* host = nullptr;
    GError* error = nullptr;
    GText path(g_filename_from_uri(owned.c_str(), &host, &error), g_free);
    // Takes ownership before the returns below, so the host is freed on each path and stays valid
    // for the check.
    GText host_owned(host, g_free);
    if (error) g_error_free(error);
    if (!path || *path.get() != '/') return;
    if (!names_this_host(host)) return list_.left_out.push_back({shown_entry(uri), std::string(kNotLocal)});
    list_.paths.emplace_back(path.get());
  }

  const FileListBounds& bounds_;
  FileList list_;
  size_t entries_ = 0;
  size_t bytes_ = 0;
  bool full_ = false;
};

FileList read_uris(std::string_view text, const FileListBounds& bounds) {
  ListReader reader(bounds);
  for_each_line(text, [&](std::string_view line) {
    reader.add(line);
    return true;
  });
  return reader.take();
}

}  // namespace

FileList files_from_uri_list(std::string_view text, const FileListBounds& bounds) { return read_uris(text, bounds); }

// None means the text is not in this format; "copy" with nothing after it is valid and gives an
// empty list.
std::optional<FileList> files_from_gnome_copied_files(std::string_view text, const FileListBounds& bounds) {
  std::string_view first;
  for_each_line(text, [&](std::string_view line) {
    first = line;
    return false;
  });
  if (first != "copy" && first != "cut") return std::nullopt;
  auto nl = text.find('\n');
  return read_uris(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1), bounds);
}

}  // namespace kw::platform
