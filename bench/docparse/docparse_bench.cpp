// Benchmark of the document parser on generated files:
//   - a multi-page PDF, against poppler's pdftotext on the same file;
//   - a 50 MB CSV in UTF-8 and the same rows in GBK (detector + converter);
//   - a large .xlsx workbook;
//   - per format, the worst hostile files known (each under 1 MB, many
//     inflating to hundreds of MB): each must parse, or be refused with
//     the format's error, in under 2 s and 256 MB on the Release build;
//     PDF and OpenDocument cases run the reference reader on the same file
//     beside ours (poppler's pdftotext, LibreOffice's headless converter).
// The program exits with status 1 when a hostile file is over the bound.
// Each workload runs in a child process so that its peak resident memory
// (getrusage of the child) is its own. Data is generated into a private
// temporary folder, which is removed at the end.
//
// Usage: docparse_bench [--keep] [--hostile-only]; KW_BENCH_ONLY=<start>
// measures only the hostile files whose label starts so ("pdf", "ods");
// `docparse_bench --parse <file>...` measures the given files (to profile
// one of those --keep left).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "docparse/docparse.h"
#include "generated_files.h"

namespace {

namespace fs = std::filesystem;
using kw::bench::make_csv;
using kw::bench::make_pdf;
using kw::bench::write_bytes;
using Clock = std::chrono::steady_clock;

struct Measurement {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a child; the child writes its wall time to a pipe.
Measurement measure_in_child(const std::function<bool()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto start = Clock::now();
    bool ok = work();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %.6f", ok ? 1 : 0, seconds);
    (void)!write(fds[1], line, static_cast<std::size_t>(n));
    _exit(0);
  }
  close(fds[1]);
  char buffer[64] = {};
  (void)!read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Measurement m;
  int ok = 0;
  std::sscanf(buffer, "%d %lf", &ok, &m.seconds);
  m.ok = ok == 1;
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// Converts UTF-8 to GBK with iconv(1), which ships with the C library.
bool convert_to_gbk(const fs::path& from, const fs::path& to) {
  std::string command = fmt::format("iconv -f UTF-8 -t GBK '{}' > '{}'", from.string(), to.string());
  return std::system(command.c_str()) == 0;
}

bool make_xlsx(const fs::path& path, int rows, int cols) {
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
  if (!workbook) return false;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Data");
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (c % 3 == 0) {
        worksheet_write_string(sheet, r, c, fmt::format("text {} {}", r, c).c_str(), nullptr);
      } else {
        worksheet_write_number(sheet, r, c, r * 1.5 + c, nullptr);
      }
    }
  }
  workbook_add_worksheet(workbook, "Second");
  return workbook_close(workbook) == LXW_NO_ERROR;
}

// An .xlsx of plain cells (numbers and short distinct texts) whose file is
// about as large as `like`'s.
bool plain_xlsx_like(const fs::path& path, const fs::path& like) {
  auto target = static_cast<double>(fs::file_size(like));
  int rows = 1000;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!make_xlsx(path, rows, 10)) return false;
    double size = static_cast<double>(fs::file_size(path));
    if (size > target * 0.95 && size < target * 1.05) return true;
    rows = std::max(1, static_cast<int>(rows * target / size));
  }
  return true;
}

// A ZIP archive of deflated entries.
bool write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) return false;
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) return false;
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  return zip_close(zip) == 0;
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

constexpr std::size_t kInflated = 240u * 1000 * 1000;

const char* const kWordRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
const char* const kBookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char* const kSheetRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
const char* const kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";

bool write_docx(const fs::path& path, const std::string& document) {
  return write_zip(path, {{"_rels/.rels", kWordRels}, {"word/document.xml", document}});
}

bool write_xlsx(const fs::path& path, const std::string& sheet_data, const std::string& shared = "<sst/>") {
  return write_zip(path, {{"_rels/.rels", kBookRels},
                          {"xl/workbook.xml", kWorkbook},
                          {"xl/_rels/workbook.xml.rels", kSheetRels},
                          {"xl/sharedStrings.xml", shared},
                          {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"}});
}

std::string ods_content(const std::string& tables) {
  return "<office:document-content><office:body><office:spreadsheet>" + tables +
         "</office:spreadsheet></office:body></office:document-content>";
}

// An OpenDocument spreadsheet as other readers require it: mimetype,
// manifest and declared namespaces around the tables.
std::vector<std::pair<std::string, std::string>> full_ods(const std::string& tables) {
  return {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
          {"META-INF/manifest.xml",
           R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
           R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>)"
           R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)"},
          {"content.xml",
           R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"><office:body>)"
           "<office:spreadsheet>" + tables + "</office:spreadsheet></office:body></office:document-content>"}};
}

// A one-page PDF whose content stream is `content`, deflated when asked.
// One page of the given content; the page may draw /Fm0, form i may draw
// /Fm(i+1); each has the fonts /F1 ... /F<fonts>. Content streams are
// deflated when asked.
std::string single_page_pdf(const std::string& content, bool deflate, const std::vector<std::string>& forms = {},
                            int fonts = 1) {
  auto stream_object = [&](const std::string& dict, const std::string& data) {
    std::string stream = data, filter;
    if (deflate) {
      uLongf size = compressBound(data.size());
      stream.assign(size, '\0');
      compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                data.size(), 9);
      stream.resize(size);
      filter = " /Filter /FlateDecode";
    }
    return fmt::format("<< {} /Length {}{} >>\nstream\n", dict, stream.size(), filter) + stream + "\nendstream";
  };
  std::string font_dict;
  for (int i = 1; i <= fonts; ++i) font_dict += fmt::format("/F{} 5 0 R ", i);
  auto resources = [&](std::size_t form) {
    std::string xobjects = form < forms.size() ? fmt::format("/XObject << /Fm{} {} 0 R >>", form, 6 + form) : "";
    return fmt::format("/Resources << /Font << {}>> {} >>", font_dict, xobjects);
  };
  std::vector<std::string> objects{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources(0) + " /Contents 4 0 R >>",
      stream_object("", content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (std::size_t i = 0; i < forms.size(); ++i)
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources(i + 1), forms[i]));
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// The reference reader of a format: a shell command run on the file. It
// gets kReferenceSeconds: some hostile files keep pdftotext busy for hours,
// and LibreOffice alone takes 10-25 s to start on a busy machine.
using Reference = std::function<std::string(const fs::path& file)>;
constexpr int kReferenceSeconds = 120;

struct Hostile {
  const char* name;
  fs::path file;
  Reference reference;
};

std::string pdftotext_command(const fs::path& file) {
  return fmt::format("timeout -k 5 {} pdftotext '{}' - > /dev/null 2>&1", kReferenceSeconds, file.string());
}

// LibreOffice converts the sheet to CSV with a profile folder of its own.
std::string office_csv_command(const fs::path& file) {
  fs::path out = file.parent_path() / "office-out";
  return fmt::format("timeout -k 5 {} soffice --headless -env:UserInstallation=file://{} --convert-to csv --outdir '{}' "
                     "'{}' > /dev/null 2>&1",
                     kReferenceSeconds, (file.parent_path() / "office-profile").string(), out.string(), file.string());
}

// LibreOffice loads only a complete package (namespaces, a manifest): it
// reads the OpenDocument files made with full_ods, which end in "-full.ods".
Reference reference_for(const fs::path& file) {
  if (file.extension() == ".pdf") return pdftotext_command;
  if (file.filename().string().ends_with("-full.ods") && std::system("command -v soffice > /dev/null 2>&1") == 0) {
    return office_csv_command;
  }
  return nullptr;
}

// The hostile files: small on disk, built to be slow or large to parse.
std::vector<Hostile> make_hostile(const fs::path& dir) {
  std::vector<Hostile> out;
  auto add = [&](const char* name, const std::string& file_name, bool made) {
    if (made) out.push_back({name, dir / file_name, reference_for(dir / file_name)});
  };
  auto put = [&](const char* name, const std::string& file_name, const std::string& bytes) {
    write_bytes(dir / file_name, bytes);
    add(name, file_name, true);
  };
  std::string divs = repeated("<div>", 100000);
  put("html <!--> + 20k divs", "comment.html", "<!-->" + divs);
  put("html <svg><title> + 20k divs", "svg.html", "<svg><title>" + divs);
  put("html reopened formatting", "reopen.html", repeated("<div><b id=k></div>", 1000000));
  put("html 1 MB of unclosed <b>", "bold.html", repeated("<b>", 1000000));
  // One tag of many distinct attributes: the tree builder compares each with
  // every earlier one of the tag.
  // Names a, b, ... z, aa, ab, ...: as many as fit under 1 MB.
  auto many_attributes = [](std::string_view tag, std::size_t count) {
    std::string out = "<" + std::string(tag);
    for (std::size_t i = 1; i <= count; ++i) {
      out += ' ';
      std::size_t name_start = out.size();
      for (std::size_t n = i; n > 0; n = (n - 1) / 26) out += static_cast<char>('a' + (n - 1) % 26);
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(name_start), out.end());
    }
    return out;
  };
  put("html one tag of 170k attributes", "attributes.html", many_attributes("p", 170000) + ">END</p>");
  put("html one tag of 40k attributes", "attributes40k.html", many_attributes("p", 40000) + ">END</p>");
  put("html 1 MB <b> of 200 attributes", "formatting_attributes.html",
      repeated(many_attributes("b", 200) + "><div>x</div>", 1000000));
  std::string utf16;
  for (char c : repeated("text without a byte order mark\n", 500000)) utf16 += std::string{c, '\0'};
  put("txt utf-16 without mark", "utf16.txt", utf16);
  put("csv unterminated quote", "quote.csv", "a,\"" + repeated("x,y\n", 1000000));
  put("md 1 MB nested quotes", "quotes.md", repeated("> ", 1000000) + "x\n");
  put("md 1 MB nested lists", "lists.md", repeated("- ", 1000000) + "x\n");
  // Inline shapes: each special character of a paragraph is a node of the
  // parser, some also a bracket or delimiter it keeps until the end.
  const struct {
    const char* name;
    const char* file;
    std::string_view unit;
  } inline_runs[] = {
      {"md 1 MB of '['", "brackets.md", "["},
      {"md 1 MB of ']'", "closers.md", "]"},
      {"md 1 MB of '!['", "images.md", "!["},
      {"md 1 MB of '![[]()'", "image_links.md", "![[]()"},
      {"md 1 MB of '[]('", "destinations.md", "[]("},
      {"md 1 MB of '*a '", "emphasis.md", "*a "},
      {"md 1 MB of '_a*'", "mixed_emphasis.md", "_a*"},
      {"md 1 MB of 'a**b*'", "strong_emphasis.md", "a**b*"},
      {"md 1 MB of '<'", "pointy.md", "<"},
      {"md 1 MB of '<?'", "instructions.md", "<?"},
      {"md 1 MB of '<!A '", "declarations.md", "<!A "},
      {"md 1 MB of '<![CDATA['", "cdata.md", "<![CDATA["},
      {"md 1 MB of '<a '", "tags.md", "<a "},
      {"md 1 MB of '&'", "ampersands.md", "&"},
      {"md 1 MB of 'a' lines", "lines.md", "a\n"},
      {"md 1 MB of headings", "headings.md", "# a\n"},
      {"md 1 MB of definitions", "definitions.md", "[a]: /u\n"},
  };
  for (const auto& run : inline_runs) put(run.name, run.file, repeated(run.unit, 1000000));
  put("md 1 MB of '[a]' uses", "uses.md", "[a]: /u\n\n" + repeated("[a]", 1000000));
  std::string ticks;
  for (std::size_t length = 1; ticks.size() < 1000000; ++length) ticks += std::string(length % 200 + 1, '`') + " a ";
  put("md 1 MB of backtick runs", "backticks.md", ticks);
  std::string staircase;
  for (int depth = 1; staircase.size() < 1000000; ++depth) staircase += repeated("- ", 2 * depth) + "x\n";
  put("md 1 MB staircase of lists", "staircase.md", staircase);
  put("pdf 35 M text operators", "operators.pdf",
      single_page_pdf("BT /F1 12 Tf 72 720 Td " + repeated("(x) Tj ", 35u * 1000 * 1000 * 7) + " ET", true));
  // Forms drawn many times: `times(unit, n)` is n copies of unit.
  auto times = [](std::string_view unit, std::size_t n) { return repeated(unit, unit.size() * n); };
  put("pdf form of 20k q/Q drawn 100x", "form.pdf",
      single_page_pdf(times("/Fm0 Do ", 100), true, {times("q Q ", 10000)}));
  put("pdf 4-op form drawn 1 M times", "draws.pdf", single_page_pdf(times("/Fm0 Do ", 1000000), true, {"q Q q Q"}));
  put("pdf forms 4 deep, each 100x", "nested.pdf",
      single_page_pdf(times("/Fm0 Do ", 100), true,
                      {times("/Fm1 Do ", 100), times("/Fm2 Do ", 100), times("/Fm3 Do ", 100), "0 0 m"}));
  put("pdf 60k-glyph form drawn 1000x", "glyphs.pdf",
      single_page_pdf(times("/Fm0 Do ", 1000), true, {"BT /F1 1 Tf (" + std::string(60000, 'x') + ") Tj ET"}));
  put("pdf 500-font form drawn 30k x", "fonts.pdf", single_page_pdf(times("/Fm0 Do ", 30000), true, {"q Q"}, 500));
  put("pdf one 250 MB string operand", "string.pdf",
      single_page_pdf("BT /F1 12 Tf 72 720 Td (" + std::string(250u * 1000 * 1000, 'x') + ") Tj ET", true));
  put("pdf 500k nested arrays", "arrays.pdf", single_page_pdf("BT /F1 12 Tf 72 720 Td " + repeated("[", 500000) + " ET", false));
  add("docx 240 MB of <w:p/>", "paragraphs.docx",
      write_docx(dir / "paragraphs.docx",
                 R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                     repeated("<w:p/>", kInflated) + "</w:body></w:document>"));
  // The same in the office formats' XML: one element of 100k attributes.
  std::string xml_attributes = many_attributes("w:p", 100000).substr(1);
  add("docx one element of 100k attributes", "attributes.docx",
      write_docx(dir / "attributes.docx",
                 R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><)" +
                     xml_attributes + "><w:r><w:t>END</w:t></w:r></w:p></w:body></w:document>"));
  add("docx root of 100k attributes", "root_attributes.docx",
      write_docx(dir / "root_attributes.docx",
                 "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"" +
                     xml_attributes.substr(3) + "><w:body><w:p><w:r><w:t>END</w:t></w:r></w:p></w:body></w:document>"));
  add("xlsx one cell of 100k attributes", "attributes.xlsx",
      write_xlsx(dir / "attributes.xlsx", "<row><c t=\"s\"" + xml_attributes.substr(3) + "><v>0</v></c></row>",
                 "<sst><si><t>END</t></si></sst>"));
  add("pptx one run of 100k attributes", "attributes.pptx",
      write_zip(dir / "attributes.pptx",
                {{"ppt/slides/slide1.xml", "<p:sld><a:t" + xml_attributes.substr(3) + ">END</a:t></p:sld>"}}));
  add("pptx 240 MB unclosed tags", "unclosed.pptx",
      write_zip(dir / "unclosed.pptx", {{"ppt/slides/slide1.xml", repeated("<a:p>", kInflated)}}));
  add("pptx 240 MB of empty runs", "runs.pptx",
      write_zip(dir / "runs.pptx", {{"ppt/slides/slide1.xml", "<p:sld>" + repeated("<a:t/>", kInflated) + "</p:sld>"}}));
  add("xlsx 3 M copies of A1", "a1.xlsx",
      write_xlsx(dir / "a1.xlsx", "<row r=\"1\">" + repeated("<c r=\"A1\"><v>1</v></c>", 66000000) + "</row>"));
  add("xlsx 240 MB unclosed tags", "unclosed.xlsx", write_xlsx(dir / "unclosed.xlsx", repeated("<row>", kInflated)));
  add("xlsx 240 MB of <si/>", "strings.xlsx",
      write_xlsx(dir / "strings.xlsx", "<row><c t=\"s\"><v>0</v></c></row>", "<sst>" + repeated("<si/>", kInflated) + "</sst>"));
  add("xlsx 240 MB of <si><t/></si>", "string_items.xlsx",
      write_xlsx(dir / "string_items.xlsx", "<row><c t=\"s\"><v>0</v></c></row>",
                 "<sst>" + repeated("<si><t/></si>", kInflated) + "</sst>"));
  add("xlsx 240 MB of <c/>", "empty_cells.xlsx", write_xlsx(dir / "empty_cells.xlsx", "<row>" + repeated("<c/>", kInflated) + "</row>"));
  add("xlsx 240 MB of <row/>", "empty_rows.xlsx", write_xlsx(dir / "empty_rows.xlsx", repeated("<row/>", kInflated)));
  // Each of 6000 window cells shows a 32,767-character string: the text
  // alone is 2 x 190 MB (sheet section and document text).
  add("xlsx 6000 cells of 32k chars", "bigstring.xlsx",
      write_xlsx(dir / "bigstring.xlsx", repeated("<row><c t=\"s\"><v>0</v></c></row>", 200 * 30),
                 "<sst><si><t>" + std::string(kInflated / 2, 'x') + "</t></si></sst>"));
  // The whole 200 x 50 window holds cells of 32,767 three-byte characters:
  // 983 MB of cell text unless a sheet's text has a budget.
  std::string cjk_row = "<row>" + repeated("<c t=\"s\"><v>0</v></c>", 50 * 20) + "</row>";
  std::string cjk;
  for (int i = 0; i < 32767; ++i) cjk += "\xe4\xb8\xad";
  add("xlsx 10k cells of 32k CJK chars", "cjk.xlsx",
      write_xlsx(dir / "cjk.xlsx", repeated(cjk_row, cjk_row.size() * 200), "<sst><si><t>" + cjk + "</t></si></sst>"));
  // One string of 1 Mi characters named by the 10 cells of each of 20,000
  // rows: every cell took a copy of the string's kept start, and the first
  // hundred its fitting; beside it, a workbook of plain cells whose file is
  // as large.
  std::string named_cell = "<c t=\"s\"><v>0</v></c>";
  std::string named_row = "<row>" + repeated(named_cell, named_cell.size() * 10) + "</row>";
  std::string big_shared = "<sst><si><t>" + std::string(1u << 20, 'x') + "</t></si></sst>";
  bool named = write_xlsx(dir / "named.xlsx", repeated(named_row, named_row.size() * 20000), big_shared);
  add("xlsx 1 Mi-char string x 200k", "named.xlsx", named);
  if (named) add("xlsx plain cells, same size", "plain.xlsx", plain_xlsx_like(dir / "plain.xlsx", dir / "named.xlsx"));
  // The same rows all at row 1: each cell writes one of ten places again.
  std::string again_row = "<row r=\"1\">" + repeated(named_cell, named_cell.size() * 10) + "</row>";
  add("xlsx 1 Mi-char string x 200k, 10 places", "again.xlsx",
      write_xlsx(dir / "again.xlsx", repeated(again_row, again_row.size() * 20000), big_shared));
  // The same over 3,000 tables of an OpenDocument file, each a 200-row
  // block of one 32,767-character cell: every table held its sheet's budget.
  add("ods 3000 tables of 32k-char blocks", "blocks.ods",
      write_zip(dir / "blocks.ods",
                {{"content.xml",
                  ods_content(repeated("<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"200\">"
                                       "<table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"50\"><text:p>" +
                                           std::string(32767, 'x') + "</text:p></table:table-cell></table:table-row></table:table>",
                                       3000 * (32767 + 250)))}}));
  // BIFF12 records: a one-byte type and size here, then the payload.
  auto biff12 = [](int type, const std::string& payload) {
    return std::string{static_cast<char>(type), static_cast<char>(payload.size())} + payload;
  };
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  auto wide = [&](const std::string& ascii) {
    std::string out = le32(static_cast<std::uint32_t>(ascii.size()));
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const char* xlsb_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)";
  const char* xlsb_book_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>)";
  // A BIFF12 string: its length in characters, then UTF-16.
  auto wide_run = [&](std::size_t chars) {
    std::string out = le32(static_cast<std::uint32_t>(chars));
    out.reserve(4 + 2 * chars);
    for (std::size_t i = 0; i < chars; ++i) out += std::string{'x', '\0'};
    return out;
  };
  // Records with four-byte sizes (a seven-bit size group per byte).
  auto biff12_long = [&](int type, const std::string& payload) {
    std::string out{static_cast<char>(type)};
    std::size_t size = payload.size();
    do {
      out += static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0));
      size >>= 7;
    } while (size != 0);
    return out + payload;
  };
  std::string row = biff12(0, le32(0) + le32(0) + std::string(17, '\0'));
  // The xlsx shape in BIFF12: one string of 1 Mi characters named by 10
  // cells in each of 20,000 rows.
  std::string named_rows;
  for (std::uint32_t r = 0; r < 20000; ++r) {
    named_rows += biff12(0, le32(r) + std::string(21, '\0'));
    for (std::uint32_t c = 0; c < 10; ++c) named_rows += biff12(7, le32(c) + le32(0) + le32(0));
  }
  add("xlsb 1 Mi-char string x 200k", "named.xlsb",
      write_zip(dir / "named.xlsb",
                {{"_rels/.rels", xlsb_rels},
                 {"xl/workbook.bin", biff12(156, le32(0) + le32(1) + wide("rId1") + wide("S"))},
                 {"xl/_rels/workbook.bin.rels", xlsb_book_rels},
                 {"xl/sharedStrings.bin", biff12_long(19, std::string(1, '\0') + wide_run(1u << 20))},
                 {"xl/worksheets/sheet1.bin", named_rows}}));
  add("xlsb 240 MB of A1 and of strings", "cells.xlsb",
      write_zip(dir / "cells.xlsb",
                {{"_rels/.rels", xlsb_rels},
                 {"xl/workbook.bin", biff12(156, le32(0) + le32(1) + wide("rId1") + wide("S"))},
                 {"xl/_rels/workbook.bin.rels", xlsb_book_rels},
                 {"xl/sharedStrings.bin", repeated(biff12(19, std::string(1, '\0') + le32(0)), kInflated)},
                 {"xl/worksheets/sheet1.bin", row + repeated(biff12(7, le32(0) + le32(0) + le32(0)), kInflated)}}));
  add("ods 240 MB unclosed tags", "unclosed.ods",
      write_zip(dir / "unclosed.ods", {{"content.xml", ods_content(repeated("<table:table>", kInflated))}}));
  add("ods text:c=4294967295 x 100k", "spaces.ods",
      write_zip(dir / "spaces.ods",
                {{"content.xml",
                  ods_content("<table:table table:name=\"S\">" +
                              repeated("<table:table-row><table:table-cell office:value-type=\"string\" table:number-columns-repeated=\"60\"><text:p>"
                                       "<text:s text:c=\"4294967295\"/></text:p></table:table-cell></table:table-row>",
                                       20 * 1000 * 1000) +
                              "</table:table>")}}));
  // One part named by every sheet: it is read once, whatever the count.
  auto one_part_book = [&](std::size_t sheets, const std::string& part) {
    std::string workbook = R"(<workbook xmlns:r="r"><sheets>)";
    workbook.reserve(sheets * 24 + 64);
    for (std::size_t i = 0; i < sheets; ++i) workbook += R"(<sheet name="S" r:id="rId1"/>)";
    return std::vector<std::pair<std::string, std::string>>{
        {"_rels/.rels", kBookRels},
        {"xl/workbook.xml", workbook + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", kSheetRels},
        {"xl/worksheets/sheet1.xml", part}};
  };
  add("xlsx 3000 sheets on a 1 MB part", "one_part.xlsx",
      write_zip(dir / "one_part.xlsx",
                one_part_book(3000, "<worksheet><sheetData>" + std::string(1u << 20, ' ') + "</sheetData></worksheet>")));
  add("xlsx 1 M sheets on one part", "million.xlsx",
      write_zip(dir / "million.xlsx", one_part_book(1000000, "<worksheet/>")));
  add("xlsx 9.7 M sheets on one part", "ten_million.xlsx",
      write_zip(dir / "ten_million.xlsx", one_part_book(9700000, "<worksheet/>")));
  add("ods 1 M tables", "tables.ods",
      write_zip(dir / "tables.ods", {{"content.xml", ods_content(repeated("<table:table table:name=\"T\"/>", 1000000 * 29))}}));
  // One field of 250 MB: a run, a sheet name, a table name.
  std::string field(250u * 1000 * 1000, 'x');
  add("docx one run of 250 MB", "run.docx",
      write_docx(dir / "run.docx",
                 R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
                     field + "</w:t></w:r></w:p></w:body></w:document>"));
  add("xlsx sheet name of 250 MB", "name.xlsx",
      write_zip(dir / "name.xlsx", {{"_rels/.rels", kBookRels},
                                    {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name=")" + field +
                                                            R"(" r:id="rId1"/></sheets></workbook>)"},
                                    {"xl/_rels/workbook.xml.rels", kSheetRels},
                                    {"xl/worksheets/sheet1.xml", "<worksheet/>"}}));
  add("ods table name of 250 MB", "name.ods",
      write_zip(dir / "name.ods", {{"content.xml", ods_content("<table:table table:name=\"" + field + "\"/>")}}));
  auto one_cell_ods = [&](std::string_view text) {
    return full_ods(
        "<table:table table:name=\"S\"><table:table-row><table:table-cell office:value-type=\"string\"><text:p>" +
        std::string(text) + "</text:p></table:table-cell></table:table-row></table:table>");
  };
  add("ods one cell of 250 MB", "cell-full.ods", write_zip(dir / "cell-full.ods", one_cell_ods(field)));
  add("ods one cell of 50 MB", "cell50-full.ods",
      write_zip(dir / "cell50-full.ods", one_cell_ods(std::string_view(field).substr(0, 50u * 1000 * 1000))));
  return out;
}

bool parse_ok(const fs::path& path) { return static_cast<bool>(kw::docparse::parse_document_by_extension(path)); }

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void report(const char* name, const fs::path& file, const Measurement& m) {
  double size = mib(fs::file_size(file));
  fmt::print("{:<28} {:>9.1f} MiB {:>9.3f} s {:>9.1f} MiB/s {:>9.1f} MiB peak{}\n", name, size, m.seconds,
             m.seconds > 0 ? size / m.seconds : 0.0, m.peak_kib / 1024.0, m.ok ? "" : "  (FAILED)");
}

// Whether every hostile file was within the bound.
bool report_hostile(const fs::path& dir, bool keep) {
  fmt::print("\nhostile files (each under 1 MB; the bound is 2 s and 256 MB)\n");
  bool all_within = true;
  const char* only = std::getenv("KW_BENCH_ONLY");
  for (const auto& hostile : make_hostile(dir)) {
    if (only && !std::string_view(hostile.name).starts_with(only)) {
      if (!keep) fs::remove(hostile.file);
      continue;
    }
    Measurement m = measure_in_child([&] { return static_cast<bool>(kw::docparse::parse_document_by_extension(hostile.file)); });
    double size = static_cast<double>(fs::file_size(hostile.file)) / 1024.0;
    bool within = m.seconds < 2.0 && m.peak_kib < 256 * 1024;
    all_within = all_within && within;
    fmt::print("{:<32} {:>8.1f} KiB {:>9.3f} s {:>9.1f} MiB peak  {}{}\n", hostile.name, size, m.seconds,
               m.peak_kib / 1024.0, m.ok ? "parsed" : "refused", within ? "" : "  (OVER THE BOUND)");
    if (hostile.reference) {
      std::string command = hostile.reference(hostile.file);
      Measurement r = measure_in_child([&] { return std::system(command.c_str()) == 0; });
      fmt::print("{:<32} {:>12} {:>9.3f} s {:>9.1f} MiB peak  {}\n", "  reference reader", "", r.seconds,
                 r.peak_kib / 1024.0, r.ok ? "read" : r.seconds >= kReferenceSeconds ? "stopped" : "failed");
    }
    if (!keep) fs::remove(hostile.file);
  }
  return all_within;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time, and never carried into a child
  if (argc > 2 && std::string_view(argv[1]) == "--parse") {
    for (int i = 2; i < argc; ++i) {
      report(argv[i], argv[i], measure_in_child([&] { return parse_ok(argv[i]); }));
    }
    return 0;
  }
  bool keep = false, hostile_only = false;
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::string(argv[i]) == "--keep";
    hostile_only = hostile_only || std::string(argv[i]) == "--hostile-only";
  }
  std::string pattern = (fs::temp_directory_path() / "docparse-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  fmt::print("data in {}\n\n", dir.string());

  if (hostile_only) {
    bool within = report_hostile(dir, keep);
    if (!keep) fs::remove_all(dir);
    return within ? 0 : 1;
  }

  fs::path pdf = dir / "report.pdf";
  write_bytes(pdf, make_pdf(400));
  fs::path csv = dir / "table.csv";
  write_bytes(csv, make_csv(50u * 1000 * 1000, false));
  fs::path csv_zh = dir / "table_zh_utf8.csv";
  write_bytes(csv_zh, make_csv(50u * 1000 * 1000, true));
  fs::path csv_gbk = dir / "table_gbk.csv";
  bool have_gbk = convert_to_gbk(csv_zh, csv_gbk);
  fs::path xlsx = dir / "workbook.xlsx";
  if (!make_xlsx(xlsx, 300000, 12)) return 1;

  fmt::print("{:<28} {:>13} {:>11} {:>15} {:>14}\n", "workload", "file", "time", "throughput", "memory");
  Measurement ours = measure_in_child([&] { return parse_ok(pdf); });
  report("pdf, 400 pages (docparse)", pdf, ours);
  fs::path out = dir / "pdftotext.txt";
  std::string command = fmt::format("pdftotext '{}' '{}'", pdf.string(), out.string());
  Measurement theirs = measure_in_child([&] { return std::system(command.c_str()) == 0; });
  report("pdf, 400 pages (pdftotext)", pdf, theirs);
  report("csv, 50 MB utf-8", csv, measure_in_child([&] { return parse_ok(csv); }));
  report("csv, 50 MB utf-8 chinese", csv_zh, measure_in_child([&] { return parse_ok(csv_zh); }));
  if (have_gbk) report("csv, gbk (detector + icu)", csv_gbk, measure_in_child([&] { return parse_ok(csv_gbk); }));
  report("xlsx, 300k x 12 cells", xlsx, measure_in_child([&] { return parse_ok(xlsx); }));


  bool within = report_hostile(dir, keep);

  fmt::print("\npdf time ratio docparse / pdftotext: {:.2f}\n", theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
  fmt::print("(the pdftotext row runs through a shell; its memory is the largest process of the two)\n");
  if (!keep) fs::remove_all(dir);
  return within ? 0 : 1;
}
