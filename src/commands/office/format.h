// Formatting of stored office documents: every paragraph (cell, text
// element) whose text contains an anchor gets the given font size, colour,
// alignment and line spacing, through the change road of edit.h.
#pragma once

#include <optional>
#include <string>

#include "commands/office/edit.h"
#include "index/app_state.h"
#include "json/value.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::office {

struct FormatOfficeParams {
  std::string workspace_id;
  std::string resource_id;
  std::string find_text;
  std::optional<bool> case_sensitive;
  std::optional<float> font_size;
  std::optional<std::string> font_color;
  std::optional<std::string> text_align;
  std::optional<float> line_height;

  static constexpr std::string_view record_name = "FormatOfficeParams";
  static auto fields() {
    using records::field;
    using P = FormatOfficeParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("resourceId", &P::resource_id),
                      field("findText", &P::find_text),       field("caseSensitive", &P::case_sensitive),
                      field("fontSize", &P::font_size),       field("fontColor", &P::font_color),
                      field("textAlign", &P::text_align),     field("lineHeight", &P::line_height)};
  }
};

// The properties every "set" command carries: alignment, fontColor,
// fontSize, horizontalAlignment, lineSpacing, each only when given; the two
// numbers widened from single precision.
json::Value build_format_props(const FormatOfficeParams& p);

Result<OfficeEditResult, std::string> format_office_document(shell::AppHandle& app, AppState& state,
                                                             const FormatOfficeParams& params);

}  // namespace kw::office
