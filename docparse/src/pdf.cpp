// PDF: the text of every page, in reading order, from poppler. Pages are
// told apart by form feeds in the extracted text.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <mutex>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"
#include "stop.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

// Poppler's reader interprets every operator of a page's content, and a
// small file can inflate to tens of millions of them (seconds of work that
// give no text). Poppler asks the check below every few operators; past a
// budget that grows with the file's size extraction stops and the file is
// refused. Text documents use a few dozen checks per KiB of file.
constexpr std::uint64_t kBaseOperatorChecks = 256 * 1024;
constexpr std::uint64_t kOperatorChecksPerKiB = 2048;

struct OperatorBudget {
  std::uint64_t left;
  bool spent = false;
};

// Also where a parse whose caller lost interest ends its page (stop.h);
// poppler's frames must not be unwound by a throw.
bool operator_budget_spent(void* data) {
  if (stop_requested()) return true;
  auto* budget = static_cast<OperatorBudget*>(data);
  if (budget->left == 0) budget->spent = true;
  else --budget->left;
  return budget->spent;
}

void append_text(void* stream, const char* text, int length) {
  static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(length));
}

std::string page_text(PDFDoc& document, int page, OperatorBudget& budget) {
  std::string raw;
  TextOutputDev device(append_text, &raw, false, 0, false, false);
  document.displayPage(&device, page, 72, 72, 0, false, true, false, operator_budget_spent, &budget);
  std::string text = to_valid_utf8(std::move(raw));
  // Poppler ends every page with a form feed; dropped here so that the
  // joined text separates pages instead of adding an empty last page.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

kw::Result<std::string, std::string> extract_text(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return kw::err("file is too large for the PDF reader");
  // Poppler writes its complaints about damaged files to standard error
  // unless a hook takes them; the hook is process-wide.
  GlobalParamsIniter poppler(ignore_poppler_message);
  PDFDoc document(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
  if (!document.isOk()) {
    if (document.getErrorCode() == errEncrypted) return kw::err("document is encrypted");
    return kw::err("not a readable PDF document");
  }
  OperatorBudget budget{kBaseOperatorChecks + bytes.size() / 1024 * kOperatorChecksPerKiB};
  std::string text;
  int pages = document.getNumPages();
  for (int i = 0; i < pages; ++i) {
    if (i > 0) text += '\f';
    if (document.getPage(i + 1)) text += page_text(document, i + 1, budget);
    if (stop_requested()) return kw::err(std::string(kParseStoppedText));
    if (budget.spent) return kw::err("page content has too many operators to read");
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
