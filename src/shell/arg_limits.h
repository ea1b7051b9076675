// Upper bounds of the text arguments and lists of texts whose own rules set
// none.
//
// The dispatcher checks every text inside a command's arguments against the
// bound of the key it stands under (in a list, the list's key), and every
// list of texts against the bound of its key, before the argument is
// decoded, so an oversized argument is refused before the command does any
// work. Lengths are bytes of UTF-8. Texts with a bound of their own
// (`content` of a text write, `archivalJson`, the truncated
// `payloadSummary`) are left to their commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kw::shell {

// Workspace, resource and parent ids, profile keys, paging cursors.
inline constexpr size_t kMaxIdBytes = 256;
// Names of resources, workspaces, imported files and editor commands.
inline constexpr size_t kMaxNameBytes = 1024;
// Search and filter queries; the full-text engine's cost grows faster than
// the query, so the bound keeps every search short.
inline constexpr size_t kMaxQueryBytes = 4096;
// Descriptions of resources and workspaces.
inline constexpr size_t kMaxDescriptionBytes = 65'536;
// Paths (absolute, relative, prefixes) and addresses.
inline constexpr size_t kMaxPathBytes = 32'768;
// Any other text: kinds, icons, tags, mime types, dates, options.
inline constexpr size_t kMaxOtherTextBytes = 65'536;
// A model's reply handed back for storing (a summary can run long).
inline constexpr size_t kMaxModelReplyBytes = 4 * 1024 * 1024;
// The Markdown source of a document created from it (as large as a text
// resource may be).
inline constexpr size_t kMaxMarkdownBytes = 10 * 1024 * 1024;

// Lists of ids and paths: a selection of resources, or the files of
// dropped folders (as many as expand_paths_recursive answers at most).
inline constexpr size_t kMaxSelectionItems = 200'000;
// Any other list of texts (domains, kinds, tags, parties): values a person
// picks from a short list.
inline constexpr size_t kMaxPickedItems = 1'024;

// The refusal for the first text in `value` (found under `key`) that is
// longer than its bound, or list of texts that holds more items than its
// bound; nothing when all fit.
std::optional<std::string> oversized_text(std::string_view key, const json::Value& value);

}  // namespace kw::shell
