/*
 * Turns a request's optional size, colour, alignment and line spacing into one property object and
 * has it set on the parts of an office document whose text matches. A request with an empty anchor
 * or no format is refused before the document is touched. The rest goes to change_office_document
 * as a ChangeRequest whose callback decides, hit by hit, whether a command is made.
 */
#include "commands/office/format.h"

#include <fmt/format.h>

#include "common/text.h"

namespace kw::office {

namespace {

constexpr const char* kOperation = "set_format";

// An empty colour or alignment counts as not given, but a number counts even at 0, since only its
// presence is tested.
bool has_format(const FormatOfficeParams& p) {
  return p.font_size || (p.font_color && !p.font_color->empty()) || (p.text_align && !p.text_align->empty()) ||
         p.line_height;
}

}  // namespace

json::Value build_format_props(const FormatOfficeParams& p) {
  json::Object props;
  if (p.font_size) props.set("fontSize", static_cast<double>(*p.font_size));
  if (p.font_color) props.set("fontColor", *p.font_color);
  if (p.text_align) {
    props.set("alignment", *p.text_align);
    props.set("horizontalAlignment", *p.text_align);
  }
  // Widening keeps the float's own value: 1.5 stays 1.5, while 1.15 becomes about 1.14999998.
  if (p.line_height) props.set("lineSpacing", static_cast<double>(*p.line_height));
  return json::Value(std::move(props));
}

Result<OfficeEditResult, std::string> format_office_document(shell::AppHandle& app, AppState& state,
                                                             const FormatOfficeParams& params) {
  if (params.find_text.empty()) return refusal(kOperation, "invalid_find", "findText 不能为空");
  if (!has_format(params)) {
    return refusal(kOperation, "invalid_format",
                   "至少传 1 个格式参数(fontSize / fontColor / textAlign / lineHeight)");
  }
  json::Value props = build_format_props(params);
  bool exact = params.case_sensitive.value_or(false);
  // The callback holds props, exact and params by reference, so the request must not outlive this
  // call.
  ChangeRequest request{
      .operation = kOperation,
      .prefix = "docwright: ",
      .find_text = params.find_text,
      .no_match_detail = fmt::format("findText \"{}\" 未命中文档中任何段落 / 单元格", text::excerpt(params.find_text)),
      .command_for = [&](const Hit& hit) -> std::optional<json::Value> {
        if (!hit_matches(hit.text, params.find_text, exact)) return std::nullopt;
        json::Object command;
        command.set("command", "set");
        command.set("path", hit.path);
        command.set("props", props);
        return json::Value(std::move(command));
      },
  };
  return change_office_document(app, state, params.workspace_id, params.resource_id, request);
}

}  // namespace kw::office
