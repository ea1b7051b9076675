// The two document parse commands and the JSON form of a parsed document.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "docparse/document.h"
#include "index/app_state.h"
#include "records/kinds.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::records {

// {"mime","kind","title","plain_text","sections":[{"level","title","text"}],"metadata":{...}}
template <>
struct Kind<docparse::ParsedDocument> {
  static void write(Writer& w, const docparse::ParsedDocument& doc);
};

}  // namespace kw::records

namespace kw::commands {

// Maps the characters a stored file name may not hold to "_": the Windows
// reserved ones, C0 controls, DEL and the C1 controls.
std::string sanitize_name_strict(std::string_view name);

Result<docparse::ParsedDocument, std::string> doc_parse_path(const std::string& path);
Result<docparse::ParsedDocument, std::string> doc_parse_resource(shell::AppHandle& app, AppState& state,
                                                                 const std::string& workspace_id,
                                                                 const std::string& resource_id);

void register_docparse_commands(shell::Dispatcher& d);

}  // namespace kw::commands
