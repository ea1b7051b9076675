// PDF: the text of every page, in reading order, from poppler. Pages are
// told apart by form feeds in the extracted text.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <mutex>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Poppler writes its complaints about damaged files to standard error
// unless a hook takes them; the hook is process-wide, so it is set once.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

std::string page_text(const poppler::page& page) {
  poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text = to_valid_utf8(std::string_view(utf8.data(), utf8.size()));
  // Poppler ends every page with a form feed; dropped here so that the
  // joined text separates pages instead of adding an empty last page.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

kw::Result<std::string, std::string> extract_text(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return kw::err("file is too large for the PDF reader");
  silence_poppler();
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return kw::err("not a readable PDF document");
  if (document->is_locked()) return kw::err("document is encrypted");
  std::string text;
  int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    if (i > 0) text += '\f';
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (page) text += page_text(*page);
  }
  return text;
}

std::vector<DocSection> page_sections(std::string_view text, std::size_t& page_count) {
  std::vector<DocSection> sections;
  page_count = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t feed = text.find('\f', pos);
    std::string_view page = text.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos);
    ++page_count;
    std::string normalized = normalize_whitespace(page);
    if (!normalized.empty()) sections.push_back({0, fmt::format("第 {} 页", page_count), std::move(normalized)});
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  return sections;
}

ParseResult read_pdf_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  auto text = extract_text(*bytes);
  if (!text) return kw::err(DocParseError::of(DocParseErrorKind::Pdf, std::move(text).error()));

  ParsedDocument doc;
  doc.mime = "application/pdf";
  doc.kind = DocKind::Pdf;
  doc.title = file_stem_utf8(path);
  std::size_t page_count = 0;
  doc.sections = page_sections(*text, page_count);
  doc.plain_text = normalize_whitespace(*text);
  doc.metadata["page_count"] = std::to_string(page_count);
  doc.metadata["raw_byte_size"] = std::to_string(bytes->size());
  if (doc.plain_text.empty()) doc.metadata["is_likely_scanned_or_empty"] = "true";
  doc.metadata["truncated_page_range"] = fmt::format("1-{}/{}", page_count, page_count);
  return doc;
}

}  // namespace

ParseResult parse_pdf_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Pdf, [&] { return read_pdf_file(path); });
}

}  // namespace kw::docparse
