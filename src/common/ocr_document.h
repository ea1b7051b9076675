// Files an OCR request hands to a vision model as documents: the vendor
// reads a PDF, OFD, Word or Excel file itself, so it goes as a file with its
// own media type, never labelled as a picture.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kw::ocr {

// The media type of a document named `file_name` (by its extension, in any
// case); none for anything else.
inline std::optional<std::string_view> document_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "pdf") return "application/pdf";
  if (ext == "ofd") return "application/ofd";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  return std::nullopt;
}

// The chat-completion content part that carries a document: its name and
// its bytes (Base64) as a data address.
inline json::Value file_part(std::string_view file_name, std::string_view type, std::string_view b64) {
  json::Object file;
  file.set("filename", std::string(file_name));
  file.set("file_data", "data:" + std::string(type) + ";base64," + std::string(b64));
  json::Object part;
  part.set("type", "file");
  part.set("file", std::move(file));
  return json::Value(std::move(part));
}

}  // namespace kw::ocr
