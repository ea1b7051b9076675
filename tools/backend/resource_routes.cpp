// The browser-mode workspace and resource routes: each one is the native
// command the desktop build calls, run in the backend's own profile.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "http/stored_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "records/record.h"
#include "routes.h"
#include "store/import.h"
#include "store/workspaces.h"

namespace kw::backend {

namespace {

// Command failures carry the native text unchanged (the page matches it).
void answer(http::Response& res, Result<std::string, std::string> r) {
  // The status is worked out from the error text itself, as a failed call brings back nothing
  // else.
  if (!r) return reply_error(res, native_failure_status(r.error()), r.error());
  reply_json_text(res, std::move(r).value());
}

// A missing key becomes JSON null, while a key that is present but empty stays an empty text, so
// the command can tell the two apart.
json::Value opt_text(const http::Request& req, const char* key) {
  if (!req.has_param(key)) return nullptr;
  return req.get_param_value(key);
}

// A whole number from the query, else nothing.
std::optional<json::Value> opt_int(const http::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  std::string text = req.get_param_value(key);
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text has to be a number: "20" gives 20, while "20x" stops at the x and gives
  // nothing. The empty text needs its own test, since strtoll then leaves end on the terminating
  // zero.
  if (text.empty() || *end != '\0') return std::nullopt;
  return json::Value(static_cast<int64_t>(v));
}

// {workspaceId, resourceId} from a path .../workspaces/{ws}/resources/{id}/...
json::Object resource_args(const http::Request& req) {
  // Groups 1 and 2 of the route's pattern, so this suits only patterns that capture the workspace
  // first and the resource second. The move and deep-copy routes have the resource in group 1 and
  // fill it in themselves.
  json::Object a;
  a.set("workspaceId", req.matches[1]);
  a.set("resourceId", req.matches[2]);
  return a;
}

// Some commands take their fields inside one "params" object and others take them flat; this wraps
// the fields for the first kind.
json::Object with_params(json::Object params) {
  json::Object args;
  args.set("params", std::move(params));
  return args;
}

// Copies the keys of a request body into the command's params, dropping
// the ones the route takes from its path.
json::Object body_fields(const json::Value& body, std::initializer_list<std::string_view> keys) {
  json::Object out;
  for (std::string_view k : keys) {
    // A key the body lacks stays absent instead of turning into null, so a partial update names
    // only the fields that were sent. An explicit null in the body is passed on as null.
    if (const json::Value* v = body.get(k)) out.set(std::string(k), *v);
  }
  return out;
}

// For routes that have to look into a reply or reshape it; the others pass the reply's text
// straight on through answer().
Result<json::Value, std::string> call_json(Context& c, std::string_view name, json::Object args) {
  auto r = c.native->call(name, json::Value(std::move(args)));
  if (!r) return err(std::move(r).error());
  auto parsed = json::parse(*r);
  if (!parsed) return err(std::string("native reply is not JSON"));
  return std::move(parsed).value();
}

// The stored files of the backend's profile are bounded: a request that
// would take their total past the limit is refused before it writes. `adding`
// is what the request brings; `copying` a resource whose subtree's files a
// copy would add.
struct Addition {
  // Stays 0 for a copy, whose size the request doesn't state; it is then looked up from the id in
  // copying.
  uint64_t bytes = 0;
  std::optional<std::string> copying;
};

// Gives the bytes held now, plus those of the subtree when a copy is asked for: with 100 held and
// a folder whose files take 10 and 20, the result is 130.
Result<uint64_t, std::string> stored_bytes(sqlite::Connection& db, const Addition& a) {
  // SUM over no rows is NULL, which COALESCE turns into 0 for an empty store. The sum has no
  // workspace filter, so the limit is shared by all workspaces in this database.
  auto total = db.query_int("SELECT COALESCE(SUM(size_bytes), 0) FROM resources");
  if (!total) return err(total.error().message);
  // Clamped before the cast, because a negative sum would become a huge unsigned number and every
  // later request would be refused as too large.
  uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(0, total->value_or(0)));
  if (!a.copying) return bytes;
  // Starts from the resource itself and adds children level by level. UNION drops ids already
  // found, so the recursion ends even if parent links form a loop; UNION ALL would not.
  auto copied = db.query_int(
      "WITH RECURSIVE below(id) AS (SELECT id FROM resources WHERE id = ?1 "
      "UNION SELECT r.id FROM resources r JOIN below ON r.parent_id = below.id) "
      "SELECT COALESCE(SUM(size_bytes), 0) FROM resources WHERE id IN below",
      {*a.copying});
  if (!copied) return err(copied.error().message);
  return bytes + static_cast<uint64_t>(std::max<int64_t>(0, copied->value_or(0)));
}

// False when the refusal was answered already (413, or the look-up's failure).
bool room_for(Context& c, http::Response& res, const Addition& a) {
  // The session is a local of this function, so it is gone before the route goes on to run its
  // command or open a session of its own.
  auto session = commands::open_profile_session(c.native->app(), c.native->state());
  if (!session) {
    reply_error(res, 500, session.error());
    return false;
  }
  auto held = stored_bytes(session->db(), a);
  if (!held) {
    reply_error(res, 500, held.error());
    return false;
  }
  // Filling the store exactly is allowed: with a limit of 100 and 90 held, 10 more bytes pass and
  // 11 are refused with 413.
  if (*held + a.bytes <= c.config.store_limit) return true;
  reply_error(res, 413, fmt::format("the browser-mode store is full: its files hold {} bytes, this request would add {} "
                                    "and it takes at most {}; delete files to make room",
                                    *held, a.bytes, c.config.store_limit));
  return false;
}

// Adds up only the "files" parts; the parent id and the relative paths in the same form are not
// counted.
uint64_t form_file_bytes(const http::Request& req) {
  uint64_t bytes = 0;
  auto files = req.files.equal_range("files");
  for (auto it = files.first; it != files.second; ++it) bytes += it->second.content.size();
  return bytes;
}

// PUT /workspaces: the page sends its whole list. Entries new to the store
// are created under the page's ids, known ones get its fields, and the
// ones it left out are deleted (the page removes a workspace this way).
Result<std::string, std::string> replace_workspaces(Context& c, const json::Value& list) {
  if (!list.is_array()) return err(std::string("workspace list must be a JSON array"));
  // An empty list would delete every workspace with its files; the page
  // never sends one, so it can only be a mistake.
  if (list.as_array().empty()) return err(std::string("refusing an empty workspace list: it would delete every workspace"));
  std::vector<store::CreateWorkspaceParams> wanted_params;
  std::vector<std::string> wanted_ids;
  // Every id is checked before the first write, so one bad id anywhere in the list leaves the
  // store as it was.
  for (const json::Value& w : list.as_array()) {
    std::string id = text_field(w, "id");
    if (!store::is_usable_workspace_id(id)) return err("invalid workspace id: " + id);
    wanted_ids.push_back(id);
  }
  // The list as it stood before this request. It decides between update and create below, and
  // later which workspaces are deleted.
  auto current = call_json(c, "list_workspaces", {});
  if (!current) return err(std::move(current).error());
  std::set<std::string> known;
  for (const json::Value& w : current->as_array()) known.insert(text_field(w, "id"));
  std::set<std::string> kept(wanted_ids.begin(), wanted_ids.end());
  for (const json::Value& w : list.as_array()) {
    std::string id = text_field(w, "id");
    // With A and B stored and a list of B and C, B is updated here, C is created below, and A goes
    // in the last loop. A failure in this loop returns before any deletion has begun.
    if (known.count(id)) {
      json::Object p = body_fields(w, {"name", "type", "icon", "description"});
      p.set("workspaceId", id);
      if (auto r = c.native->call("update_workspace", json::Value(with_params(std::move(p)))); !r) return r;
      continue;
    }
    // Created through the store and not through a command, so that the page's own id can be given.
    // Empty texts are left unset, except the type, which falls back to "personal".
    store::CreateWorkspaceParams p;
    p.name = text_field(w, "name");
    p.type = text_field(w, "type");
    if (p.type.empty()) p.type = "personal";
    if (auto icon = text_field(w, "icon"); !icon.empty()) p.icon = icon;
    if (auto d = text_field(w, "description"); !d.empty()) p.description = d;
    if (const json::Value* l = w.get("locked"); l && l->is_bool()) p.locked = l->as_bool();
    auto session = commands::open_profile_session(c.native->app(), c.native->state());
    if (!session) return err(std::move(session).error());
    auto made = store::create_workspace_with_id(session->db(), session->profile_dir, id, p);
    if (!made) return err(made.error().text());
    // If the same id comes again later in the list, it is now known and takes the update branch
    // instead of being created twice.
    known.insert(id);
  }
  // Walks the earlier list, not the present one, so the workspaces just created are not looked at.
  // Deletion comes last, once every update and creation has succeeded.
  for (const json::Value& w : current->as_array()) {
    std::string id = text_field(w, "id");
    if (kept.count(id)) continue;
    json::Object args;
    args.set("workspaceId", id);
    if (auto r = c.native->call("delete_workspace", json::Value(std::move(args))); !r) return r;
  }
  // Read again from the store, so the page gets the list as it now stands and not an echo of what
  // it sent.
  return c.native->call("list_workspaces", json::Object{});
}

// POST .../resources/import: the multipart form of the page, one "files"
// part per file, with its "relativePaths" part at the same position.
Result<std::string, std::string> import_form(Context& c, const std::string& ws, const http::Request& req) {
  if (!req.is_multipart_form_data()) return err(std::string("import expects a multipart form"));
  store::ImportResourcesParams params;
  params.workspace_id = ws;
  if (req.has_file("parentId")) {
    // An empty parentId counts as none given.
    std::string parent = req.get_file_value("parentId").content;
    if (!parent.empty()) params.parent_id = parent;
  }
  // Collected first so that the loop below can pair them with the files by index. This relies on
  // both ranges keeping the order of the form's parts.
  std::vector<std::string> relative;
  auto rel = req.files.equal_range("relativePaths");
  for (auto it = rel.first; it != rel.second; ++it) relative.push_back(it->second.content);
  auto files = req.files.equal_range("files");
  size_t i = 0;
  for (auto it = files.first; it != files.second; ++it, ++i) {
    const auto& part = it->second;
    store::ImportFile f;
    f.file_name = part.filename.empty() ? "file" : part.filename;
    if (!part.content_type.empty()) f.mime_type = part.content_type;
    f.size = part.content.size();
    // A file without a path at its position simply has none: with files a and b and the single
    // path "x/a", a gets "x/a" and b gets nothing. An empty path also counts as none but still
    // takes up its position, so later pairs don't shift.
    if (i < relative.size() && !relative[i].empty()) f.relative_path = relative[i];
    f.bytes.data.assign(part.content.begin(), part.content.end());
    params.files.push_back(std::move(f));
  }
  // Checked before the session is opened, so a form without files never reaches the store.
  if (params.files.empty()) return err(std::string("import: no files in the form"));
  auto session = commands::open_profile_session(c.native->app(), c.native->state());
  if (!session) return err(std::move(session).error());
  // All files go to the store in one call, as raw bytes and not as JSON arguments of a command.
  auto nodes = store::import_resources(session->db(), session->profile_dir, params);
  if (!nodes) return err(nodes.error().text());
  return records::to_json_text(*nodes);
}

}  // namespace

// The handlers keep a reference to the context, so it has to outlive the server they are
// registered on. Most of them gather arguments from path, query or body, run one command and pass
// its outcome to answer().
void add_resource_routes(http::Server& s, Context& c) {
  using Req = const http::Request&;
  using Res = http::Response&;

  s.Get("/api/workspaces", [&c](Req, Res res) { answer(res, c.native->call("list_workspaces", json::Object{})); });
  s.Put("/api/workspaces", [&c](Req req, Res res) {
    // json_body is given the response as well, so when it yields nothing the handler just returns
    // and adds no reply of its own. The other routes with a body do the same.
    auto body = json_body(c, req, res);
    if (!body) return;
    answer(res, replace_workspaces(c, *body));
  });

  s.Get(R"(/api/workspaces/([^/]+)/resources/children)", [&c](Req req, Res res) {
    json::Object a;
    a.set("workspaceId", req.matches[1]);
    a.set("parentId", opt_text(req, "parentId"));
    a.set("cursor", opt_text(req, "cursor"));
    // A limit that is missing or not a whole number is passed as null instead of failing the
    // request: "limit=20" gives 20, "limit=abc" gives null.
    a.set("limit", opt_int(req, "limit").value_or(nullptr));
    a.set("searchQuery", opt_text(req, "searchQuery"));
    answer(res, c.native->call("list_resource_children", json::Value(std::move(a))));
  });
  s.Get(R"(/api/workspaces/([^/]+)/resources/search)", [&c](Req req, Res res) {
    json::Object a;
    a.set("workspaceId", req.matches[1]);
    a.set("query", req.get_param_value("query"));
    a.set("cursor", opt_text(req, "cursor"));
    a.set("limit", opt_int(req, "limit").value_or(nullptr));
    // Only the exact text "true" turns this on; "1" or "True" count as false.
    a.set("foldersOnly", req.get_param_value("foldersOnly") == "true");
    answer(res, c.native->call("search_resource_nodes", json::Value(std::move(a))));
  });
  s.Get(R"(/api/workspaces/([^/]+)/folders/overview)", [&c](Req req, Res res) {
    json::Object a;
    a.set("workspaceId", req.matches[1]);
    a.set("folderPath", req.get_param_value("path"));
    a.set("limit", opt_int(req, "limit").value_or(nullptr));
    answer(res, c.native->call("query_folder_overview", json::Value(std::move(a))));
  });
  s.Post(R"(/api/workspaces/([^/]+)/resources/import)", [&c](Req req, Res res) {
    // Must come before import_form, which writes. When there is no room, room_for has already
    // answered, so the handler only returns.
    if (!room_for(c, res, {.bytes = form_file_bytes(req), .copying = std::nullopt})) return;
    answer(res, import_form(c, req.matches[1], req));
  });
  s.Post(R"(/api/workspaces/([^/]+)/resources/suggestions)", [](Req req, Res res) {
    // No placement model runs in browser mode: no suggestions.
    reply_json_text(res, R"({"suggestions":[]})");
  });
  s.Post(R"(/api/workspaces/([^/]+)/resources)", [&c](Req req, Res res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    json::Object p = body_fields(*body, {"parentId", "name", "type", "icon", "mimeType"});
    // The workspace comes from the path; a workspaceId in the body is not among the copied keys
    // and has no effect.
    p.set("workspaceId", req.matches[1]);
    answer(res, c.native->call("create_resource", json::Value(with_params(std::move(p)))));
  });
  s.Get(R"(/api/workspaces/([^/]+)/resources/([^/]+)/preview)", [&c](Req req, Res res) {
    json::Object a = resource_args(req);
    auto r = call_json(c, "get_resource_preview", std::move(a));
    if (!r) return answer(res, err(std::move(r).error()));
    // A null preview is passed on as JSON null, not turned into an error; the file route below
    // answers 404 for the same reply.
    if (r->is_null()) return reply_json_text(res, "null");
    // The stored file's path means nothing to a browser: it gets the file
    // route's address on this backend instead.
    json::Object out = body_fields(*r, {"resourceId", "mimeType", "previewKind"});
    if (!text_field(*r, "previewPath").empty()) {
      std::string url = fmt::format("http://{}/api/workspaces/{}/resources/{}/file", req.get_header_value("Host"),
                                    req.matches[1], req.matches[2]);
      out.set("previewUrl", url);
      out.set("thumbnailUrl", url);
    }
    reply_json(res, json::Value(std::move(out)));
  });
  s.Get(R"(/api/workspaces/([^/]+)/resources/([^/]+)/file)", [&c](Req req, Res res) {
    json::Object a = resource_args(req);
    auto r = call_json(c, "get_resource_preview", std::move(a));
    if (!r) return answer(res, err(std::move(r).error()));
    // A null reply and a reply without a path both end as an empty path, and so in the same 404.
    std::string path = r->is_null() ? std::string() : text_field(*r, "previewPath");
    if (path.empty()) return reply_error(res, 404, "no previewable file for this resource");
    // The type the uploader stated is sent only where it runs nothing.
    if (!http::send_stored_file(res, path, text_field(*r, "mimeType"))) {
      return reply_error(res, 404, "blob file missing on disk: " + path);
    }
  });
  s.Get(R"(/api/workspaces/([^/]+)/resources/([^/]+)/content)", [&c](Req req, Res res) {
    json::Object a = resource_args(req);
    auto r = call_json(c, "read_resource_text", std::move(a));
    if (!r) return answer(res, err(std::move(r).error()));
    json::Object out;
    // The command's reply is put under "content" as the JSON value it is, whatever its type.
    out.set("content", *r);
    reply_json(res, json::Value(std::move(out)));
  });
  s.Put(R"(/api/workspaces/([^/]+)/resources/([^/]+)/content)", [&c](Req req, Res res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    const json::Value* content = body->get("content");
    // A missing, null or numeric content is refused with 400; an empty text is still a text and
    // goes through.
    if (!content || !content->is_string()) return reply_error(res, 400, "content must be a text");
    // The new text counts in full. The resource's present size is part of the held total and is
    // not taken off, so replacing 40 bytes with 50 needs room for 50.
    if (!room_for(c, res, {.bytes = content->as_string().size(), .copying = std::nullopt})) return;
    json::Object a = resource_args(req);
    a.set("content", *content);
    answer(res, c.native->call("write_resource_text", json::Value(std::move(a))));
  });
  s.Patch(R"(/api/workspaces/([^/]+)/resources/([^/]+))", [&c](Req req, Res res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    // Only these fields can be changed this way; any other key in the body is silently left out.
    json::Object p = body_fields(*body, {"name", "icon", "tags", "description"});
    p.set("workspaceId", req.matches[1]);
    p.set("resourceId", req.matches[2]);
    answer(res, c.native->call("update_resource", json::Value(with_params(std::move(p)))));
  });
  s.Delete(R"(/api/workspaces/([^/]+)/resources/([^/]+))", [&c](Req req, Res res) {
    json::Object a;
    a.set("workspaceId", req.matches[1]);
    // The command takes a list of ids, so the single one from the path is wrapped in an array.
    a.set("resourceIds", json::Array{json::Value(req.matches[2])});
    auto r = c.native->call("delete_resources", json::Value(std::move(a)));
    // Only a failure carries a body; on success the command's reply is dropped and 204 is sent
    // without content.
    if (!r) return answer(res, std::move(r));
    res.status = 204;
  });
  s.Post(R"(/api/resources/([^/]+)/move)", [&c](Req req, Res res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    // No room check here, as the request brings no file content and asks for no copy.
    json::Object p = body_fields(*body, {"targetWorkspaceId", "targetParentId"});
    p.set("resourceId", req.matches[1]);
    answer(res, c.native->call("move_resource", json::Value(with_params(std::move(p)))));
  });
  s.Post(R"(/api/resources/([^/]+)/deep-copy)", [&c](Req req, Res res) {
    auto body = json_body(c, req, res);
    if (!body) return;
    // Only the id is given and bytes stays 0; the size comes from the look-up over the resource
    // and everything below it.
    if (!room_for(c, res, {.copying = req.matches[1]})) return;
    json::Object p = body_fields(*body, {"targetWorkspaceId", "targetParentId"});
    // An empty targetName is left out, so the command sees no name at all instead of an empty one.
    if (std::string name = text_field(*body, "targetName"); !name.empty()) p.set("targetName", name);
    p.set("resourceId", req.matches[1]);
    answer(res, c.native->call("deep_copy_resource", json::Value(with_params(std::move(p)))));
  });
}

}  // namespace kw::backend
