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

#include <algorithm>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>
#include <string>
#include <string_view>

#include "json/value.h"
#include "records/record.h"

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

// Bodies of a call over HTTP (the serve host). A host reads no more of a
// call than its command's arguments can hold, judged from their declared
// kinds, so that a call to `health` cannot make it hold a file's worth of
// memory:
//  - file bytes (records::Bytes), or a resource's whole text ("content"),
//    may take kFileBodyCap;
//  - a text takes its bound written with one escape per byte;
//  - a list (of ids, of paths), free JSON, or a text that its command
//    refuses or cuts by a rule of its own, kListBodyCap;
//  - a record, the sum of its fields; a call, the sum of its arguments
//    beside kCallBodyBytes of framing.
// The page sends a file's bytes as a JSON array of byte values, up to four
// characters a byte, and files up to 64 MiB travel that way.
inline constexpr size_t kFileBodyCap = 4 * 64 * 1024 * 1024 + 1024 * 1024;
// A selection of over a hundred thousand ids or paths.
inline constexpr size_t kListBodyCap = 16 * 1024 * 1024;
// The braces of a call and the JSON form of a number, true or null.
inline constexpr size_t kCallBodyBytes = 1024;
inline constexpr size_t kScalarBodyBytes = 64;
// "\u0001": the longest JSON form of one byte of text.
inline constexpr size_t kEscapedByte = 6;

// The most bytes the JSON form of a text under `key` takes.
size_t text_body_bytes(std::string_view key);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The most bytes the JSON form of an argument of kind T under `key` takes.
template <class T>
size_t argument_body_bytes(std::string_view key) {
  if constexpr (std::is_same_v<T, records::Bytes>) {
    return kFileBodyCap;
  } else if constexpr (records::is_optional<T>::value) {
    return argument_body_bytes<typename T::value_type>(key);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_enum_v<T>) {
    return text_body_bytes(key);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return kScalarBodyBytes;
  } else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) return kFileBodyCap;
    else return std::max(kListBodyCap, argument_body_bytes<typename T::value_type>(key));
  } else if constexpr (records::RecordType<T>) {
    size_t sum = 0;
    std::apply(
        [&sum](const auto&... f) {
          ((sum += f.key.size() + 4 + argument_body_bytes<typename std::decay_t<decltype(f)>::Member>(f.key)), ...);
        },
        T::fields());
    return std::min(sum, kFileBodyCap);
  } else {
    return kListBodyCap;
  }
}

}  // namespace kw::shell
