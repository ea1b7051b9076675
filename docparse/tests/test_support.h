// Fixture builders for the parser tests: files in a private temporary
// folder, ZIP packages from (name, content) pairs, small PDFs.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docparse/docparse.h"

namespace kw::docparse::testing {

class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP archive holding the entries, deflated (or stored, which is
// cheaper to write), in the given order.
enum class ZipMethod { Deflate, Store };
std::filesystem::path write_zip(const TempDir& dir, const std::string& name, const ZipEntries& entries,
                                ZipMethod method = ZipMethod::Deflate);
// Stored entries given as views, for an archive put together from pieces
// of a larger input (a fuzz harness's) without copying them first.
using ZipEntryViews = std::vector<std::pair<std::string_view, std::string_view>>;
std::filesystem::path write_stored_zip(const TempDir& dir, const std::string& name, const ZipEntryViews& entries);

// A PDF with one page per text, each text drawn as lines of Helvetica.
std::string make_pdf(const std::vector<std::vector<std::string>>& pages);
// A PDF of the given objects (numbered from 1; the first is the catalog);
// `trailer` is added to the trailer's dictionary.
std::string pdf_of_objects(const std::vector<std::string>& objects, const std::string& trailer = "");
// The same, as a PDF 1.5 file where the objects numbered in `packed` (none
// of them a stream) lie in one object stream, listed by a cross-reference
// stream.
std::string pdf_with_object_stream(const std::vector<std::string>& objects, const std::set<std::size_t>& packed);
// The same, encrypted with RC4 and a 40-bit key (revision 2) and an empty
// password: the data of every stream encrypted with its object's key (the
// objects hold no strings outside streams).
std::string encrypted_pdf_of_objects(std::vector<std::string> objects);

// How pdf_with_forms lays its objects out.
enum class PdfLayout { Plain, FontInObjectStream, Encrypted };

// A one-page PDF whose content streams are deflated: the page's content,
// then forms /Fm0, /Fm1, ... where the page may draw /Fm0 and form i may
// draw /Fm(i+1); the page and every form have the fonts /F1 ... /F<fonts>
// (all the one Helvetica object).
std::string pdf_with_forms(const std::string& page_content, const std::vector<std::string>& forms,
                           std::size_t fonts = 1, PdfLayout layout = PdfLayout::Plain);

// `times` copies of unit.
std::string repeated(const std::string& unit, std::size_t times);

// "a", "b" -> "a\nb\n"; n lines named by prefix and number.
std::string numbered_lines(const std::string& prefix, int count, const std::string& eol = "\n");

// One small file of each of several formats (pdf, html, md, csv, txt,
// pptx, docx), each parsing to a document.
std::vector<std::filesystem::path> write_small_files(const TempDir& dir);

// Display text of a failed parse, or "ok".
std::string outcome(const ParseResult& result);

std::vector<std::string> section_titles(const ParsedDocument& doc);

}  // namespace kw::docparse::testing
