/*
 * Turns Markdown into an office document and stores it as a file with a database row. The text and
 * format checks and the conversion come first, as they need no database; then a profile session is
 * opened, the name is checked, and the bytes are written and synced into a folder named by the new
 * row's id. The row goes in last, and a failed write, sync or insert removes the folder again.
 */
#include "commands/office/create.h"

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "common/stop_point.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "store/durability.h"
#include "store/files.h"
#include "store/resources.h"

namespace kw::office {

namespace {

// One supported format. The shared signature of `convert` lets the command treat them alike; a new
// format needs an entry in kFormats.
struct OfficeFormat {
  std::string_view name;
  std::string_view extension;
  std::string_view media_type;
  Result<OfficeDocument, std::string> (*convert)(std::string_view);
};

// A converter that leaves nothing out.
template <auto Convert>
Result<OfficeDocument, std::string> whole(std::string_view markdown) {
  // Convert is a template argument, so each instance is a plain function whose address fits
  // OfficeFormat::convert.
  auto bytes = Convert(markdown);
  if (!bytes) return err(std::move(bytes).error());
  return OfficeDocument{std::move(bytes).value(), std::nullopt};
}

// markdown_to_pptx has a second parameter, and a default argument is lost when calling through a
// pointer; this wrapper supplies the one-argument form.
Result<std::string, std::string> convert_pptx(std::string_view markdown) { return markdown_to_pptx(markdown); }

constexpr OfficeFormat kFormats[] = {
    {"docx", ".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     &whole<&markdown_to_docx>},
    {"xlsx", ".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", &markdown_to_xlsx_document},
    {"pptx", ".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     &whole<&convert_pptx>},
};

// Matches exactly, so the caller trims and lower-cases first. The pointer refers to the static
// table and stays valid.
const OfficeFormat* find_format(std::string_view name) {
  for (const auto& f : kFormats)
    if (f.name == name) return &f;
  return nullptr;
}

std::string office_output_record(const std::string& created_at, const std::string& format,
                                 const std::string& source_canvas) {
  json::Object o;
  o.set("created_at", created_at);
  o.set("format", format);
  o.set("resource_subtype", "office_output");
  o.set("source_canvas", source_canvas);
  return json::to_text(json::Value(std::move(o)));
}

// Whether the folder already holds an item of exactly this name: a second one
// would leave every later call by that name reaching either of the two.
Result<bool, std::string> name_taken(sqlite::Connection& db, const CreateOfficeFromMarkdownParams& params) {
  // The top level needs its own query: in SQL `parent_id = NULL` is not true for any row, so one
  // shared statement would miss duplicates there.
  auto n = params.parent_folder_id
               ? db.query_int("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 AND name = ?3",
                              {params.workspace_id, *params.parent_folder_id, params.file_name})
               : db.query_int(
                     "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL AND name = ?2",
                     {params.workspace_id, params.file_name});
  if (!n) return err("建资源失败: " + n.error().message);
  return n->value_or(0) > 0;
}

}  // namespace

Result<CreateOfficeResult, std::string> create_office_from_markdown(shell::AppHandle& app, AppState& state,
                                                                    const CreateOfficeFromMarkdownParams& params) {
  if (trim_white_space(params.markdown).empty()) return err(std::string("markdown 内容不能为空"));
  // " DOCX " becomes "docx", which is also the spelling returned in the result.
  std::string format_name = lower_full(trim_white_space(params.format));
  const OfficeFormat* format = find_format(format_name);
  if (!format) return err(fmt::format("不支持的格式 `{}`;v0.8.0 支持 `docx` / `xlsx` / `pptx`", text::excerpt(format_name)));

  // The document is built before any lock is taken: a PowerPoint file
  // takes DocWright runs.
  auto document = format->convert(params.markdown);
  if (!document) return err(std::move(document).error());
  // Points into `document`, which therefore has to outlive the write and the final size.
  const std::string* bytes = &document->bytes;
  // Only the comparison is lower-cased: "Report.DOCX" passes for docx and keeps its spelling.
  if (!lower_full(params.file_name).ends_with(format->extension)) {
    return err(fmt::format("fileName 必须以 {} 结尾,当前: {}", format->extension, text::excerpt(params.file_name)));
  }

  auto session = commands::open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  // Borrowed from the session, which has to stay open until the last statement has run.
  auto& db = session->db();
  auto taken = name_taken(db, params);
  if (!taken) return err(std::move(taken).error());
  if (*taken) {
    return err(fmt::format("已有同名项「{}」,未新建。请换一个文件名,或先处理已有的那一项。", text::excerpt(params.file_name)));
  }
  store::CreateResourceParams create{params.workspace_id, params.parent_folder_id, params.file_name, "file",
                                     std::nullopt, std::string(format->media_type)};
  // Builds the row without inserting it, because its id is needed to name the folder.
  auto row = store::new_resource_row(db, create);
  if (!row) return err("建资源失败: " + row.error().text());
  // The stored file is written whole before the row is committed, so the
  // index never lists a document without its file or its size.
  std::string now = now_utc_seconds();
  row->size_bytes = static_cast<int64_t>(bytes->size());
  row->time = now;
  const std::string& id = row->id;
  auto folder = store::workspace_path(session->profile_dir, params.workspace_id) / ".torva" / "blobs" / id;
  // Deletion errors are dropped so that the caller gets the failure that led here.
  auto remove_folder = [&folder] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(fmt::format("mkdir {} failed: {}", folder.string(), ec.message()));
  // Only the name on disk is sanitized; the row keeps the name it has.
  auto path = folder / store::sanitize_file_name(row->name);
  if (auto written = store::write_file(path, std::string_view(*bytes))) {
    remove_folder();
    return err(fmt::format("write {} failed: {}", path.string(), written.message()));
  }
  // On disk before its row: a power cut never leaves the row with an empty file.
  if (auto synced = store::sync_file_system(folder)) {
    remove_folder();
    return err(fmt::format("sync {} failed: {}", path.string(), synced.message()));
  }
  // Here the file is on disk and no row has been inserted for it yet.
  stop_point(kStopBeforeCommit);
  auto node = store::insert_new_resource(db, session->profile_dir, *row);
  if (!node) {
    remove_folder();
    return err("建资源失败: " + node.error().text());
  }
  // The document is already stored, so the outcome of this extra note is dropped and creation
  // still succeeds.
  if (params.source_canvas_id) {
    (void)db.execute("UPDATE resources SET archival_json = ?1 WHERE id = ?2 AND workspace_id = ?3",
                     {sqlite::param(office_output_record(now, format_name, *params.source_canvas_id)),
                      sqlite::param(id), sqlite::param(params.workspace_id)});
  }
  return CreateOfficeResult{std::move(node).value(), format_name, bytes->size(), std::move(document->notice)};
}

}  // namespace kw::office
