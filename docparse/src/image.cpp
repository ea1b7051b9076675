/*
 * Describes an image file without decoding it: the extension alone picks the MIME type and format
 * name, and stat supplies the byte size. These go into a ParsedDocument that gets no text here and
 * is marked as needing OCR. The public entry runs this through guarded with the Io error kind.
 */
#include <sys/stat.h>

#include <cerrno>

#include "docparse/parse.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"

namespace kw::docparse {
namespace {

struct ImageFormat {
  const char* name;
  const char* mime;
};

// The literals are lower case, so the extension must be lowered first; an absent one equals none
// of them and ends as unknown.
ImageFormat format_of(const std::optional<std::string>& ext) {
  if (ext == "png") return {"png", "image/png"};
  if (ext == "jpg" || ext == "jpeg") return {"jpeg", "image/jpeg"};
  if (ext == "tif" || ext == "tiff") return {"tiff", "image/tiff"};
  return {"unknown", "application/octet-stream"};
}

// Only the size is taken: recognising the image's text is left to OCR.
ParseResult read_image_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kw::err(io_error(errno));
  ImageFormat format = format_of(lower_extension(path));
  ParsedDocument doc;
  doc.mime = format.mime;
  doc.kind = DocKind::Image;
  doc.title = file_stem_utf8(path);
  doc.metadata["requires_ocr"] = "true";
  doc.metadata["image_format"] = format.name;
  doc.metadata["byte_size"] = std::to_string(static_cast<unsigned long long>(st.st_size));
  return doc;
}

}  // namespace

ParseResult parse_image_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Io, [&] { return read_image_file(path); });
}

}  // namespace kw::docparse
