// The read side's rows and nodes, the workspace tree and folder pages.
//
// Every statement that feeds a ResourceRow selects kResourceColumns first,
// in that order; the row reader reads them by position. Nodes leave out
// every absent key (never null); `children` is only carried by folder nodes
// of the workspace tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::query {

// Moving or inserting a column here means changing the positions in read_resource_row too.
// Description stays last because the reader accepts statements without it.
inline constexpr std::string_view kResourceColumns =
    "id, workspace_id, parent_id, kind, resource_kind, name, mime_type, size_bytes, rel_path, has_children, "
    "child_count, ai_state, security_state, tags_json, updated_at, description";

// The error type of the read queries. The kind only chooses the prefix that `text()` puts before
// the message.
struct QueryError {
  enum class Kind { Sqlite, Json };
  Kind kind = Kind::Sqlite;
  std::string message;
  // Keeps the message only; the engine's error code is dropped.
  static QueryError sqlite(const sqlite::Error& e) { return {Kind::Sqlite, e.message}; }
  std::string text() const { return (kind == Kind::Sqlite ? "sqlite: " : "json: ") + message; }
};

// Either the value or a QueryError; callers test it before using the value.
template <class T>
using QueryResult = Result<T, QueryError>;

// One row of `resources` as stored. The optional fields are the columns that may be null; a null
// in another column makes the read fail.
struct ResourceRow {
  std::string id;
  std::string workspace_id;
  // Absent for a top-level resource.
  std::optional<std::string> parent_id;
  std::string kind;
  std::string resource_kind;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::string rel_path;
  bool has_children = false;
  int64_t child_count = 0;
  std::string ai_state;
  std::string security_state;
  // Still raw JSON text; it is parsed when the node is built, and a malformed text costs the node
  // its tags but not the row.
  std::optional<std::string> tags_json;
  std::string updated_at;
  std::optional<std::string> description;
};

// The outward form of a resource, used by trees, folder pages and search hits. The workspace and
// parent ids of the row are not carried over, so code that needs them must take them from the row
// first.
struct ResourceNode {
  std::string id;
  std::string name;
  // Filled from the row's `kind`, not from `resource_kind`. The value "folder" decides whether a
  // node can have children in the tree.
  std::string type;
  std::optional<std::string> resource_kind;
  // Not filled by build_resource_node.
  std::optional<std::string> icon;
  std::optional<std::string> mime_type;
  std::optional<std::string> extension;
  std::string updated_at;
  // The readable form of `raw_size_bytes`; both are set together, or neither when the stored size
  // is null.
  std::optional<std::string> size;
  std::optional<int64_t> raw_size_bytes;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> rel_path;
  std::optional<bool> has_children;
  // The stored count as read from the row, not computed from `children`.
  std::optional<int64_t> child_count;
  std::optional<std::string> ai_state;
  std::optional<std::string> security_state;
  std::optional<std::string> description;
  // An empty list means a folder of the tree without children. Absent means a node that is not a
  // folder, or one built for a page.
  std::optional<std::vector<ResourceNode>> children;

  static constexpr std::string_view record_name = "ResourceNode";
  static auto fields() {
    using records::field;
    using N = ResourceNode;
    // The quoted names are the outward keys and differ from the member names, as in `type`,
    // `resourceKind` and `rawSizeBytes`. A new optional member needs `omit_none()` to keep absent
    // keys out.
    return std::tuple{field("id", &N::id),
                      field("name", &N::name),
                      field("type", &N::type),
                      field("resourceKind", &N::resource_kind).omit_none(),
                      field("icon", &N::icon).omit_none(),
                      field("mimeType", &N::mime_type).omit_none(),
                      field("extension", &N::extension).omit_none(),
                      field("updatedAt", &N::updated_at),
                      field("size", &N::size).omit_none(),
                      field("rawSizeBytes", &N::raw_size_bytes).omit_none(),
                      field("tags", &N::tags).omit_none(),
                      field("relPath", &N::rel_path).omit_none(),
                      field("hasChildren", &N::has_children).omit_none(),
                      field("childCount", &N::child_count).omit_none(),
                      field("aiState", &N::ai_state).omit_none(),
                      field("securityState", &N::security_state).omit_none(),
                      field("description", &N::description).omit_none(),
                      field("children", &N::children).omit_none()};
  }
};

struct WorkspaceRow {
  std::string id;
  std::string name;
  std::string type;
  // Empty when the stored icon is null, so it needs no optional.
  std::string icon;
  std::optional<std::string> description;
  bool locked = false;
};

// A workspace together with its top-level resources, each folder among them holding its own
// subtree.
struct WorkspaceNode {
  std::string id;
  std::string name;
  std::string type;
  std::string icon;
  std::optional<std::string> description;
  bool locked = false;
  std::vector<ResourceNode> children;

  static constexpr std::string_view record_name = "WorkspaceNode";
  static auto fields() {
    using records::field;
    using N = WorkspaceNode;
    // `locked` is marked to appear only when true, and an absent description is left out.
    // `children` carries no such mark, even when the workspace is empty.
    return std::tuple{field("id", &N::id),
                      field("name", &N::name),
                      field("type", &N::type),
                      field("icon", &N::icon),
                      field("description", &N::description).omit_none(),
                      field("locked", &N::locked).only_true(),
                      field("children", &N::children)};
  }
};

// One page of a longer list, shared by folder listings and search with their different item types.
template <class Item>
struct NodePage {
  std::vector<Item> items;
  // The offset of the next page as decimal text, to be passed back unchanged as the cursor; absent
  // on the last page. Unlike the optional keys of a node, it is not marked to be left out.
  std::optional<std::string> next_cursor;
  // The number of matches over all pages, not the size of `items`.
  int64_t total = 0;

  static constexpr std::string_view record_name = "NodePage";
  static auto fields() {
    using records::field;
    return std::tuple{field("items", &NodePage::items), field("nextCursor", &NodePage::next_cursor),
                      field("total", &NodePage::total)};
  }
};

// Reads kResourceColumns by position; a null where text is required fails.
sqlite::Res<ResourceRow> read_resource_row(const sqlite::Statement& s);
// Takes the row by value because its strings are moved into the node; pass it with std::move to
// avoid copying them.
ResourceNode build_resource_node(ResourceRow row);

// "512 B", "2 KB", "1.2 MB".
std::string size_display(int64_t bytes);
// Text after the last point, fully lower-cased; none when there is none.
std::optional<std::string> name_extension(std::string_view name);
// A tags_json text read as a list of strings; none when null, empty or not
// such a list.
std::optional<std::vector<std::string>> parse_tags_json(const std::optional<std::string>& text);

// Paging convention shared by every paged query.
int64_t page_offset(const std::optional<std::string>& cursor);
// The result is at least 1, so a page can always advance while rows remain.
int64_t page_limit(const std::optional<int64_t>& limit);
// `items` is the number of items on the page just read, and `total` the number of matches on all
// pages.
std::optional<std::string> next_cursor(int64_t offset, size_t items, int64_t total);

// Loads every resource of the listed workspaces into memory at once; to read a single level, use
// list_resource_children.
QueryResult<std::vector<WorkspaceNode>> list_workspaces(sqlite::Connection& db);

// The cursor is a plain offset, so rows added or removed between two calls can shift the items of
// the next page. It must be used with the same parent and search query it came from.
QueryResult<NodePage<ResourceNode>> list_resource_children(sqlite::Connection& db, const std::string& workspace_id,
                                                           const std::optional<std::string>& parent_id,
                                                           const std::optional<std::string>& cursor,
                                                           const std::optional<int64_t>& limit,
                                                           const std::optional<std::string>& search_query);

}  // namespace kw::query
