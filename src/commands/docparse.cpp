/*
 * Turns parsed documents into JSON and carries out the two parse commands. One command parses a
 * path as given. The other finds the resource's row in the index, builds the path of its blob
 * below the profile folder from the ids and the cleaned name, and parses that file. Both return
 * failures as text, and the dispatcher reaches them through the registration at the end.
 */
#include "commands/docparse.h"

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "docparse/parse.h"

namespace kw::records {

void Kind<docparse::ParsedDocument>::write(Writer& w, const docparse::ParsedDocument& doc) {
  w.begin_object();
  w.key("mime");
  w.string(doc.mime);
  w.key("kind");
  w.string(docparse::to_string(doc.kind));
  w.key("title");
  Kind<std::optional<std::string>>::write(w, doc.title);
  w.key("plain_text");
  w.string(doc.plain_text);
  w.key("sections");
  w.begin_array();
  for (const auto& s : doc.sections) {
    // Array items are announced with element(), object members with key(); each section needs both
    // levels.
    w.element();
    w.begin_object();
    w.key("level");
    w.u64(s.level);
    w.key("title");
    Kind<std::optional<std::string>>::write(w, s.title);
    w.key("text");
    w.string(s.text);
    w.end_object();
  }
  w.end_array();
  w.key("metadata");
  w.begin_object();
  for (const auto& [k, v] : doc.metadata) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.end_object();
}

}  // namespace kw::records

namespace kw::commands {

namespace {

// Length of the UTF-8 sequence starting at s[i] (1 for stray bytes).
size_t sequence_length(std::string_view s, size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte decides: 0xE4 gives 3, while a continuation byte such as 0x85 gives 1.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so the caller never steps
  // past the end.
  return i + n <= s.size() ? n : 1;
}

bool is_c1_control(std::string_view seq) {
  // U+0080..U+009F are encoded as C2 80 .. C2 9F.
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
         static_cast<unsigned char>(seq[1]) >= 0x80 && static_cast<unsigned char>(seq[1]) <= 0x9F;
}

}  // namespace

// Walks the name one UTF-8 sequence at a time and puts one "_" for each refused sequence, so
// "a:b?.txt" becomes "a_b_.txt" and a two-byte C1 control becomes a single "_". The result is
// never longer than the name, so the reserve suffices.
std::string sanitize_name_strict(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t n = sequence_length(name, i);
    std::string_view seq = name.substr(i, n);
    auto c = static_cast<unsigned char>(seq[0]);
    bool reserved = n == 1 && (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                                                  std::string_view::npos);
    out += (reserved || is_c1_control(seq)) ? std::string_view("_") : seq;
    i += n;
  }
  return out;
}

Result<docparse::ParsedDocument, std::string> doc_parse_path(const std::string& path) {
  auto doc = docparse::parse_document_by_extension(path);
  if (!doc) return err(docparse::display_text(doc.error()));
  return std::move(doc).value();
}

namespace {

struct KindAndName {
  std::string kind;
  std::string name;
};

// Returns nothing for a missing row, a failed statement or a column that is not text; the caller
// reports all of these as "not found". Both ids must match, so a resource of another workspace is
// not found either.
std::optional<KindAndName> look_up_file_row(sqlite::Connection& db, const std::string& workspace_id,
                                            const std::string& resource_id) {
  auto stmt = db.prepare_cached("SELECT kind, name FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!stmt || !stmt->bind_all({sqlite::param(resource_id), sqlite::param(workspace_id)})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  if (stmt->column_type(0) != sqlite::ColumnType::Text || stmt->column_type(1) != sqlite::ColumnType::Text) {
    return std::nullopt;
  }
  return KindAndName{stmt->get_text(0), stmt->get_text(1)};
}

}  // namespace

Result<docparse::ParsedDocument, std::string> doc_parse_resource(shell::AppHandle& app, AppState& state,
                                                                 const std::string& workspace_id,
                                                                 const std::string& resource_id) {
  auto session = open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto row = look_up_file_row(session->db(), workspace_id, resource_id);
  if (!row) return err(fmt::format("doc_parse_resource: resource not found: workspace={}, id={}", workspace_id, resource_id));
  if (row->kind != "file") return err("doc_parse_resource: only file kind supported, got " + row->kind);
  // The last component is the cleaned name, not the one in the row: "a:b.txt" is looked up as
  // "a_b.txt". Changing sanitize_name_strict therefore changes which stored blobs are found.
  auto path = session->profile_dir / "workspaces" / workspace_id / ".torva" / "blobs" / resource_id /
              sanitize_name_strict(row->name);
  std::error_code ec;
  // With the error code, exists() does not throw; a check that fails is reported like a missing
  // file.
  if (!std::filesystem::exists(path, ec) || ec) return err("doc_parse_resource: blob file not found at " + path.string());
  auto doc = docparse::parse_document_by_extension(path);
  if (!doc) return err("doc_parse_resource: parse failed: " + docparse::display_text(doc.error()));
  return std::move(doc).value();
}

void register_docparse_commands(shell::Dispatcher& d) {
  using shell::arg;
  using shell::Mode;
  d.add(shell::command("doc_parse_path", Mode::Sync, &doc_parse_path, arg<std::string>("path")));
  // The descriptors follow the order of the function's parameters: app, state, then the two ids.
  d.add(shell::command("doc_parse_resource", Mode::Sync, &doc_parse_resource, shell::app(),
                       shell::state<AppState>("state"), arg<std::string>("workspaceId"),
                       arg<std::string>("resourceId")));
}

}  // namespace kw::commands
