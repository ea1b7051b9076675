/*
 * Fills a new profile with one workspace and a welcome document, and later tells whether a profile
 * still holds nothing beyond that. The two halves depend on each other: the test looks for the
 * very names, paths and bytes that the seeding writes, so a change to one must be matched in the
 * other. Seeding goes from workspace to file to row, and cleans up a file that ends up without a
 * row. The test goes from row counts to the rows themselves to the files on disk, and answers
 * false as soon as something doesn't fit or can't be read.
 */
#include "index/seed.h"

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/log.h"
#include "json/writer.h"
#include "store/files.h"
#include "store/resources.h"
#include "store/workspaces.h"

namespace kw::seed {

namespace fs = std::filesystem;

// Compared byte for byte with the file on disk. After any edit here, profiles seeded with the
// earlier text no longer count as untouched.
const std::string_view WELCOME_MARKDOWN =
    "# 欢迎使用 Kestrelwin\r\n"
    "\r\n"
    "> 一句话:**AI 助理 + 你的本地文档,组成一个真正能干活的工作台。**\r\n"
    "\r\n"
    "---\r\n"
    "\r\n"
    "## 三步上手\r\n"
    "\r\n"
    "### 1. 配置 AI 模型(必做)\r\n"
    "\r\n"
    "按 `Ctrl+,` 打开设置,进入「AI 模型」页:\r\n"
    "\r\n"
    "- 首次使用:跟着引导 4 步完成配置;\r\n"
    "- 已有 API Key:在阿里云百炼、DeepSeek、Kimi、智谱、OpenAI、Anthropic、Gemini、百度千帆或本地 Ollama 中选择厂商,填入 Key 即可;\r\n"
    "- 推荐起步模型:阿里云百炼 `qwen3.6-27b`(本地运行约需 18 GB 显存)。\r\n"
    "\r\n"
    "### 2. 拖入文件,让 AI 读懂\r\n"
    "\r\n"
    "把文件拖到左侧文件树,或在空白处双击新建:\r\n"
    "\r\n"
    "- 文档:`.md` `.docx` `.pdf` `.txt` `.html`\r\n"
    "- 表格:`.xlsx` `.xls` `.xlsb` `.ods` `.csv`\r\n"
    "- 演示:`.pptx`\r\n"
    "- 扫描件与图片:`.jpg` `.png` `.tiff`(经 OCR 识别)\r\n"
    "\r\n"
    "文件只保存在本机:索引在 `index.sqlite`,内容在 `.torva/blobs/`;除非你让 AI 处理,任何内容都不会上传到云端。\r\n"
    "\r\n"
    "### 3. 唤起 AI 对话\r\n"
    "\r\n"
    "按 `Ctrl+L` 或点击右下角的 ✨ 图标,试试这样说:\r\n"
    "\r\n"
    "- \"这份合同的关键条款是什么?\"\r\n"
    "- \"把『默认空间』重命名为『工作』\"(AI 会先征求你的许可)\r\n"
    "- \"把 2026 年 4 月之后的所有 docx 归档到 archive/\"\r\n"
    "- \"按这份流程文档一步步执行\"\r\n"
    "\r\n"
    "---\r\n"
    "\r\n"
    "## 安全与隐私\r\n"
    "\r\n"
    "- 文件元数据(名称、路径、大小、摘要)保存在本地 SQLite 索引中;\r\n"
    "- 文件内容保存在本地 `.torva/blobs/`;\r\n"
    "- 只有与问题相关的内容才会发给 AI,并受 token 上限与字节上限双重保护;\r\n"
    "- 可随时在「AI 模型」页更换厂商,所有 API Key 均在本地加密保存。\r\n"
    "\r\n"
    "---\r\n"
    "\r\n"
    "## 接下来\r\n"
    "\r\n"
    "- 删除本文件不影响任何功能\r\n"
    "- 想重命名或删除工作空间,在左侧右键点击它的名称\r\n"
    "- 完整功能指南在右上角「?」按钮里\r\n"
    "\r\n"
    "> v0.7.0 · Kestrelwin 桌面端 · 2026-05-11 起\r\n";

namespace {

constexpr std::string_view kLogTarget = "torva_explorer_lib::seed";

// The seed reports each step through the log facade, shown with KW_LOG.
template <class... A>
void report(log::Level level, fmt::format_string<A...> f, A&&... args) {
  log::at(level, kLogTarget, f, std::forward<A>(args)...);
}

// Tables a seeded profile leaves empty; meta_operations is a log of reads
// and holds no data of the user's.
constexpr std::string_view kUntouchedTables[] = {
    "SELECT COUNT(*) FROM path_history",     "SELECT COUNT(*) FROM file_summaries",
    "SELECT COUNT(*) FROM ai_jobs",          "SELECT COUNT(*) FROM cross_space_refs",
    "SELECT COUNT(*) FROM resource_metadata", "SELECT COUNT(*) FROM ext_generic",
    "SELECT COUNT(*) FROM extraction_templates", "SELECT COUNT(*) FROM editor_command_history",
};

// Keeps the database error, unlike count() below, because seed_default_workspace hands it to its
// caller.
sqlite::Res<int64_t> count_workspaces(sqlite::Connection& db) {
  auto stmt = db.prepare_cached("SELECT COUNT(*) FROM workspaces");
  if (!stmt) return err(stmt.error());
  auto row = stmt->step();
  if (!row) return err(row.error());
  return *row ? stmt->get_int(0) : 0;
}

// Folds a failed query and a missing value into nullopt, which the test for the seed treats as
// "not the seed".
std::optional<int64_t> count(sqlite::Connection& db, std::string_view sql) {
  auto n = db.query_int(sql);
  if (!n || !*n) return std::nullopt;
  return **n;
}

// Finds the workspace by the constants it was created with. Equal timestamps stand for "not edited
// since", and a lock or a star also rules the row out. The caller has already made sure that there
// is just one workspace.
std::optional<std::string> seed_workspace_id(sqlite::Connection& db) {
  auto stmt = db.prepare(
      "SELECT id FROM workspaces WHERE name = ?1 AND type = ?2 AND icon = ?3 AND description = ?4 "
      "AND locked = 0 AND star = 0 AND created_at = updated_at");
  if (!stmt || !stmt->bind_all({kWorkspaceName, kWorkspaceType, kWorkspaceIcon, kWorkspaceDescription})) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->get_text(0);
}

// The document must still lie at the top level of the workspace under its first name. Its text is
// not judged here but in folder_holds_only_seed.
std::optional<std::string> welcome_resource_id(sqlite::Connection& db, const std::string& workspace_id) {
  auto stmt = db.prepare(
      "SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL AND name = ?2 AND kind = 'file' "
      "AND created_at = updated_at");
  if (!stmt || !stmt->bind_all({std::string_view(workspace_id), kWelcomeName})) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->get_text(0);
}

bool file_holds(const fs::path& p, std::string_view expected) {
  std::string content;
  // read_regular_file yields an error, so the negation means that the file was read.
  return !read_regular_file(p, content) && content == expected;
}

// Every file under `workspaces` is one the seed wrote, and the welcome text
// is unchanged.
bool folder_holds_only_seed(const fs::path& profile_dir, const std::optional<std::string>& workspace_id,
                            const std::optional<std::string>& resource_id) {
  fs::path root = profile_dir / "workspaces";
  std::error_code ec;
  // A missing folder holds nothing foreign and passes; one whose presence can't be determined does
  // not.
  if (!fs::exists(root, ec)) return !ec;
  std::set<std::string> allowed;
  std::string welcome_blob;
  // For workspace w1 and resource r1 the set holds "w1/.torva/workspace.json",
  // "w1/.torva/manifests/resources/r1.json" and the welcome file under "w1/.torva/blobs/r1/".
  // These files are allowed, not required: one that is missing doesn't fail the test. Without a
  // workspace the set is empty and any file fails.
  if (workspace_id) {
    allowed.insert(*workspace_id + "/.torva/workspace.json");
    if (resource_id) {
      allowed.insert(fmt::format("{}/.torva/manifests/resources/{}.json", *workspace_id, *resource_id));
      welcome_blob = fmt::format("{}/.torva/blobs/{}/{}", *workspace_id, *resource_id, kWelcomeName);
      allowed.insert(welcome_blob);
    }
  }
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are not followed, so a link to a folder is checked against the set like a file and not
    // passed over as a directory.
    auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (!allowed.contains(rel)) return false;
    if (rel == welcome_blob && !file_holds(it->path(), WELCOME_MARKDOWN)) return false;
  }
  // An error while advancing also ends the loop, and a walk that was cut short proves nothing
  // about the rest.
  return !ec;
}

bool write_welcome_file(const fs::path& blob) {
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) {
    report(log::Level::Warn, "[seed] create blob dir failed {}: {}", json::debug_quote(blob.parent_path().string()),
           ec.message());
    return false;
  }
  if (auto written = store::write_file(blob, WELCOME_MARKDOWN)) {
    report(log::Level::Warn, "[seed] write welcome blob failed {}: {}", json::debug_quote(blob.string()),
           written.message());
    std::error_code ignored;
    // The blob's folder is named after its resource and holds nothing else, so it goes as a whole.
    // A partial file left there would have no row, and the profile would no longer pass as an
    // untouched seed.
    fs::remove_all(blob.parent_path(), ignored);
    return false;
  }
  return true;
}

}  // namespace

bool holds_only_untouched_seed(sqlite::Connection& db, const fs::path& profile_dir) {
  for (auto sql : kUntouchedTables) {
    // An empty optional also differs from 0, so a table that can't be counted gives false as well.
    if (count(db, sql) != 0) return false;
  }
  auto workspaces = count(db, "SELECT COUNT(*) FROM workspaces");
  auto resources = count(db, "SELECT COUNT(*) FROM resources");
  if (!workspaces || !resources) return false;
  // An index without workspaces passes if it has no resources and no files either.
  if (*workspaces == 0) return *resources == 0 && folder_holds_only_seed(profile_dir, std::nullopt, std::nullopt);
  // No resource at all is accepted, because seeding can stop after the workspace was made.
  if (*workspaces != 1 || *resources > 1) return false;
  auto workspace_id = seed_workspace_id(db);
  if (!workspace_id) return false;
  std::optional<std::string> resource_id;
  if (*resources == 1) {
    resource_id = welcome_resource_id(db, *workspace_id);
    if (!resource_id) return false;
  }
  return folder_holds_only_seed(profile_dir, workspace_id, resource_id);
}

Result<bool, sqlite::Error> seed_default_workspace(sqlite::Connection& db, const fs::path& profile_dir) {
  auto workspaces = count_workspaces(db);
  if (!workspaces) return err(std::move(workspaces).error());
  // Any workspace, seeded or not, means that this is not a first run, so repeated calls add
  // nothing.
  if (*workspaces > 0) return false;

  auto workspace = store::create_workspace(
      db, profile_dir,
      store::CreateWorkspaceParams{std::string(kWorkspaceName), std::string(kWorkspaceType),
                                   std::string(kWorkspaceIcon), std::string(kWorkspaceDescription), false});
  // Reported and answered with false: only the count above ends in an error.
  if (!workspace) {
    report(log::Level::Warn, "[seed] create_workspace failed: {}", workspace.error().debug_text());
    return false;
  }
  // The welcome file is written before its row, and the row carries the
  // file's size: a row that differs from its file is one the start-up
  // upkeep mends, and a mended row no longer reads as the untouched seed.
  auto row = store::new_resource_row(
      db, store::CreateResourceParams{workspace->id, std::nullopt, std::string(kWelcomeName), "file", std::nullopt,
                                      std::string(kWelcomeMime)});
  if (!row) {
    report(log::Level::Warn, "[seed] create welcome resource failed: {}", row.error().debug_text());
    // Still true, here and in the failures below, because the result tells whether the workspace
    // was made, not whether the document was.
    return true;
  }
  // The size in bytes, not characters, to agree with the file.
  row->size_bytes = static_cast<int64_t>(WELCOME_MARKDOWN.size());
  // The row already has its id although it is not in the database yet, which is what lets the file
  // be written first.
  fs::path blob =
      store::workspace_path(profile_dir, workspace->id, store::blob_rel_path(row->id, std::string(kWelcomeName)));
  if (auto written = write_welcome_file(blob); !written) return true;
  if (auto inserted = store::insert_new_resource(db, profile_dir, *row); !inserted) {
    report(log::Level::Warn, "[seed] create welcome resource failed: {}", inserted.error().debug_text());
    std::error_code ignored;
    // Takes the file back when its row could not be added, for the same reason as in
    // write_welcome_file.
    fs::remove_all(blob.parent_path(), ignored);
    return true;
  }
  report(log::Level::Info, "[seed] 默认空间已创建 wid={} 欢迎文件 rid={}", workspace->id, row->id);
  return true;
}

}  // namespace kw::seed
