/*
 * Chooses a size bound from the key a value stands under and walks JSON arguments until something
 * exceeds its bound. Texts and lists have separate bounds, picked by the same key groups. The
 * body-size estimate for a text draws on the same bounds, so changing one moves both the refusal
 * and the estimate.
 */
#include "shell/arg_limits.h"

#include <algorithm>

#include <fmt/format.h>

namespace kw::shell {

namespace {

struct Bound {
  size_t at_most;
  std::string_view what;
};

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// Matching is case-sensitive and mostly by suffix, so "parentId" and "resourceIds" both count as
// ids without being listed.
bool is_id_key(std::string_view key) {
  return key == "id" || key.ends_with("Id") || key.ends_with("Ids") || one_of(key, {"profileKey", "cursor"});
}

bool is_path_key(std::string_view key) {
  return one_of(key, {"path", "paths", "sourcePath", "targetDir", "folderPath", "relativePath", "relativePaths",
                      "pathPrefix", "url"});
}

// Nothing for the keys whose texts carry a bound of their own.
std::optional<Bound> bound_of(std::string_view key) {
  if (one_of(key, {"content", "archivalJson", "payloadSummary"})) return std::nullopt;
  if (is_id_key(key)) return Bound{kMaxIdBytes, "an id"};
  if (one_of(key, {"name", "targetName", "fileName", "commandName"})) return Bound{kMaxNameBytes, "a name"};
  if (one_of(key, {"query", "searchQuery"})) return Bound{kMaxQueryBytes, "a query"};
  if (key == "description") return Bound{kMaxDescriptionBytes, "a description"};
  if (key == "llmContent") return Bound{kMaxModelReplyBytes, "a model reply"};
  if (key == "markdown") return Bound{kMaxMarkdownBytes, "a Markdown source"};
  if (is_path_key(key)) return Bound{kMaxPathBytes, "a path"};
  return Bound{kMaxOtherTextBytes, "a text"};
}

// The bound of a list of texts under `key`.
Bound list_bound_of(std::string_view key) {
  if (is_id_key(key) || is_path_key(key)) return Bound{kMaxSelectionItems, "a list of ids or paths"};
  return Bound{kMaxPickedItems, "a list of texts"};
}

bool holds_texts(const json::Array& items) {
  return std::any_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); });
}

}  // namespace

size_t text_body_bytes(std::string_view key) {
  // Worst case is every byte written as a six-character escape, plus two quotes: an id of 256
  // bytes may take 256 * 6 + 2 = 1538 bytes.
  if (auto bound = bound_of(key)) return bound->at_most * kEscapedByte + 2;
  // A resource's whole text travels under "content"; the other texts with
  // bounds of their own are refused or cut by their commands.
  return key == "content" ? kFileBodyCap : kListBodyCap;
}

std::optional<std::string> oversized_text(std::string_view key, const json::Value& value) {
  switch (value.type()) {
    case json::Type::String: {
      auto bound = bound_of(key);
      size_t size = value.as_string().size();
      // The bound is inclusive: a name of exactly 1024 bytes passes, one of 1025 is refused.
      if (!bound || size <= bound->at_most) return std::nullopt;
      return fmt::format("`{}` is {} bytes long; {} may be at most {} bytes", key, size, bound->what, bound->at_most);
    }
    case json::Type::Array:
      if (value.byte_run()) return std::nullopt;  // integers only
      // The size test comes first, so only an overlong list is scanned for texts. One string among
      // the items is enough: 1,025 tags are refused here, while 1,025 numbers pass on to the loop
      // below.
      if (auto bound = list_bound_of(key); value.as_array().size() > bound.at_most && holds_texts(value.as_array())) {
        return fmt::format("`{}` holds {} items; {} may hold at most {} items", key, value.as_array().size(),
                           bound.what, bound.at_most);
      }
      // Items have no key of their own and are judged under the list's key, nested lists included.
      for (const auto& e : value.as_array()) {
        if (auto over = oversized_text(key, e)) return over;
      }
      return std::nullopt;
    case json::Type::Object:
      // Members are judged under their own keys, whatever key the object itself stands under. The
      // first excess found ends the walk.
      for (const auto& [k, v] : value.as_object()) {
        if (auto over = oversized_text(k, v)) return over;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace kw::shell
