// Creation of office documents from Markdown: the three converters and the
// command that stores the result as a new file resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/office/docwright.h"
#include "common/result.h"
#include "index/app_state.h"
#include "queries/tree.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::office {

struct CreateOfficeFromMarkdownParams {
  std::string workspace_id;
  std::optional<std::string> parent_folder_id;
  std::string file_name;
  std::string markdown;
  std::string format;
  std::optional<std::string> source_canvas_id;

  static constexpr std::string_view record_name = "CreateOfficeFromMarkdownParams";
  static auto fields() {
    using records::field;
    using P = CreateOfficeFromMarkdownParams;
    return std::tuple{field("workspaceId", &P::workspace_id),          field("parentFolderId", &P::parent_folder_id).reach(),
                      field("fileName", &P::file_name),                field("markdown", &P::markdown),
                      field("format", &P::format),                     field("sourceCanvasId", &P::source_canvas_id)};
  }
};

struct CreateOfficeResult {
  query::ResourceNode resource;
  std::string format;
  uint64_t bytes_written = 0;
  // What the document left out of the Markdown (cells cut to what a cell
  // holds); omitted when nothing was.
  std::optional<std::string> notice;

  static constexpr std::string_view record_name = "CreateOfficeResult";
  static auto fields() {
    using records::field;
    using R = CreateOfficeResult;
    return std::tuple{field("resource", &R::resource), field("format", &R::format),
                      field("bytesWritten", &R::bytes_written), field("notice", &R::notice).omit_none()};
  }
};

// Word: one paragraph per block, headings styled "Heading<n>", list items
// with "• " or "1. ", table rows as " | "-joined text; errors "生成 .docx 失败: {}".
Result<std::string, std::string> markdown_to_docx(std::string_view markdown);

// A made document and what the answer tells of it.
struct OfficeDocument {
  std::string bytes;
  std::optional<std::string> notice;
};

// Excel: one sheet of text cells per table, or the source lines in column A
// when there is no table; a text longer than a cell holds is cut, and the
// notice names its cells. Errors "生成 .xlsx 失败: {}".
Result<OfficeDocument, std::string> markdown_to_xlsx_document(std::string_view markdown);
// The same workbook's bytes alone.
Result<std::string, std::string> markdown_to_xlsx(std::string_view markdown);

// PowerPoint ------------------------------------------------------------------

struct OfficeSlide {
  std::string title;
  std::vector<std::string> body;
  bool operator==(const OfficeSlide&) const = default;
};

// Level-1 and level-2 headings open slides; other text becomes body lines.
std::vector<OfficeSlide> markdown_to_slides(std::string_view markdown);

// The "add" commands that build the slides in an empty presentation.
json::Value markdown_to_docwright_batch(const std::vector<OfficeSlide>& slides);

// Has DocWright create and fill the presentation in a private temporary
// folder and returns its bytes; errors "生成 .pptx 失败: {}".
Result<std::string, std::string> markdown_to_pptx(std::string_view markdown,
                                                  std::chrono::milliseconds timeout = kDefaultDocWrightTimeout);

Result<CreateOfficeResult, std::string> create_office_from_markdown(shell::AppHandle& app, AppState& state,
                                                                    const CreateOfficeFromMarkdownParams& params);

}  // namespace kw::office
