// Find-and-replace through docwright, the way the office edit command runs
// it (close, query, one batch of "set" commands, close), on
//   - a 500-page .docx (40 one-run paragraphs a page, 20,000 in all), and
//   - a 100,000-cell .xlsx (10,000 rows x 10 columns of shared strings),
// where the find text occurs in every paragraph and every cell, against
// `unzip` + `zip -r` of the same package. The docwright figure is the time
// of its four runs; the caller's own JSON work between them is shown apart.
// Each figure is the best of three.
//
// Usage: docwright_bench [--keep]
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Packs name and bytes pairs into a fresh archive, in the order given. libzip keeps only pointers
// to the bytes and reads them when the archive is closed, so `entries` must stay alive and
// unchanged until zip_close returns.
void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* s = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // Level 6 is also what the `zip` command uses by default, so the generated package is packed
    // about as hard as the one the baseline writes.
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  // The compressing and writing happen here, not in the loop, so a full disk or an unwritable path
  // shows up only at this point. Without its package the bench has nothing to measure, hence the
  // exit.
  if (zip_close(zip) != 0) {
    std::fprintf(stderr, "writing %s failed\n", file.c_str());
    std::exit(1);
  }
}

// Goes inside the Types element of both packages. It covers parts by extension; a part with a more
// specific type gets an Override beside it.
const char* kRelsCt =
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";

// `main` is resolved against the package root and is passed without a leading slash, unlike the
// PartName of an Override.
std::string package_rels(const std::string& main) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/officeDocument\" Target=\"" +
         main + "\"/></Relationships>";
}

// Text that compresses like prose (a fixed pseudo-random word stream), so
// that the zip baseline is not flattered by endless repetition.
std::string words(unsigned& seed, int count) {
  // The list must hold exactly 32 entries to match the `% 32` below, and must not contain
  // "northern", so that the find text occurs once per paragraph or cell.
  static const char* kWords[] = {"budget", "costs", "quarter", "revenue", "team", "market", "plan", "growth",
                                 "risk", "review", "customer", "product", "margin", "forecast", "region", "sales",
                                 "target", "report", "supply", "contract", "staff", "office", "project", "delay",
                                 "increase", "decline", "stable", "strong", "weak", "new", "old", "major"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The seed is the caller's, so successive calls continue one stream and a given starting seed
    // yields the same file in every run. Unsigned overflow wraps by definition. From seed 1 the
    // next value is 1103527590; shifted right by 16 that is 16838, and 16838 % 32 = 6 picks
    // "plan".
    seed = seed * 1103515245u + 12345u;
    if (i) out += ' ';
    // The low bits of such a generator repeat after short periods, so the index is taken from
    // higher ones.
    out += kWords[(seed >> 16) % 32];
    // About one word in seven is followed by a number below 10000. These numbers are not part of
    // `count`, so texts differ a little in length.
    if ((seed >> 8) % 7 == 0) out += fmt::format(" {}", (seed >> 4) % 10000);
  }
  return out;
}

void make_docx(const fs::path& file) {
  std::string body;
  unsigned seed = 1;
  for (int i = 1; i <= 20000; ++i) {
    body += fmt::format(
        "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:sz w:val=\"22\"/></w:rPr><w:t>The Northern "
        "{}.</w:t></w:r></w:p>",
        words(seed, 14));
  }
  write_zip(file, {{"[Content_Types].xml",
                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas."
                                "openxmlformats.org/package/2006/content-types\">") +
                        kRelsCt +
                        "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-"
                        "officedocument.wordprocessingml.document.main+xml\"/></Types>"},
                   {"_rels/.rels", package_rels("word/document.xml")},
                   {"word/document.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"http://"
                    "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                        body + "<w:sectPr/></w:body></w:document>"}});
}

// Cells and shared strings are built in step: the cell that refers to index n is written together
// with the nth string, counted from 0. A1 holds 0, A2 holds 10 and J10000 holds 99999.
void make_xlsx(const fs::path& file) {
  std::string rows, shared;
  int index = 0;
  unsigned seed = 7;
  for (int r = 1; r <= 10000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 10; ++c) {
      // A single letter names the column, which holds for the ten columns A to J; more than 26
      // would need two-letter names.
      rows += fmt::format("<c r=\"{}{}\" t=\"s\"><v>{}</v></c>", static_cast<char>('A' + c), r, index++);
      shared += fmt::format("<si><t>Northern {}</t></si>", words(seed, 3));
    }
    rows += "</row>";
  }
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  // The ids tie the parts together: the sheet's r:id must equal the rId1 in the workbook's
  // relationships, whose targets are relative to xl/. After the loop `index` is 100,000, used for
  // both count and uniqueCount because no two cells share an entry.
  write_zip(file,
            {{"[Content_Types].xml",
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats."
                          "org/package/2006/content-types\">") +
                  kRelsCt + "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ct +
                  "sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ct +
                  "worksheet+xml\"/><Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + ct +
                  "sharedStrings+xml\"/></Types>"},
             {"_rels/.rels", package_rels("xl/workbook.xml")},
             {"xl/workbook.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
              "spreadsheetml/2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
              "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
              "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship "
              "Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
              "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
             {"xl/worksheets/sheet1.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
              "spreadsheetml/2006/main\"><sheetData>" +
                  rows + "</sheetData></worksheet>"},
             {"xl/sharedStrings.xml",
              fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/"
                          "spreadsheetml/2006/main\" count=\"{0}\" uniqueCount=\"{0}\">{1}</sst>",
                          index, shared)}});
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Returns what the command prints on standard output. It drains the pipe to its end before pclose,
// since a child with a large reply would otherwise block on a full pipe. A non-zero status ends
// the bench, because a time for a failed step means nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return out;
}

struct Timing {
  double tool = 0;    // the docwright runs
  double caller = 0;  // reading the hits and writing the batch, as the caller does
  size_t changed = 0;
};

// One find-and-replace as the office edit command does it.
Timing find_replace(const fs::path& file, const std::string& selector, const fs::path& input) {
  std::string tool = KW_DOCWRIGHT_BIN;
  Timing t;
  // The four time points split the work: start to queried and written to done count as the tool,
  // queried to written as the caller. Parsing the batch reply comes after `done` and counts as
  // neither.
  auto start = Clock::now();
  run(tool + " close " + quote(file));
  // The find text is in lower case while the files hold "Northern", so getting hits depends on a
  // match that ignores case.
  std::string reply = run(tool + " query " + quote(file) + " " + selector + " --find northern --json");
  auto queried = Clock::now();
  auto parsed = kw::json::parse(reply);
  if (!parsed) {
    std::fprintf(stderr, "unreadable query reply\n");
    std::exit(1);
  }
  kw::json::Array commands;
  for (const kw::json::Value& hit : parsed->get("data")->get("results")->as_array()) {
    std::string text = hit.get("text")->as_string();
    // Each hit's text must contain "Northern" in this spelling, as replace throws when given npos.
    // The first paragraph starts "The Northern plan", so `at` is 4 and the 8 characters from there
    // become "Southern".
    size_t at = text.find("Northern");
    text.replace(at, 8, "Southern");
    kw::json::Object props;
    // One loop serves both paragraphs and cells, so the new text is sent under both keys.
    props.set("text", text);
    props.set("value", text);
    kw::json::Object command;
    command.set("command", "set");
    command.set("path", hit.get("path")->as_string());
    command.set("props", kw::json::Value(std::move(props)));
    commands.push_back(kw::json::Value(std::move(command)));
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the batch command reads it, and the writing falls within the caller's time.
  std::ofstream(input) << kw::json::to_text(kw::json::Value(commands));
  auto written = Clock::now();
  std::string batch = run(tool + " batch " + quote(file) + " --input " + quote(input) + " --json");
  run(tool + " close " + quote(file));
  auto done = Clock::now();
  t.tool = std::chrono::duration<double>((queried - start) + (done - written)).count();
  t.caller = std::chrono::duration<double>(written - queried).count();
  auto result = kw::json::parse(batch);
  for (const kw::json::Value& item : result->get("data")->get("results")->as_array()) {
    // Adds 1 for a command reported as successful and 0 otherwise, so a full run on the workbook
    // gives 100,000.
    t.changed += item.get("success")->as_bool();
  }
  return t;
}

template <class F>
double best_of_three(F&& f) {
  // Larger than any real run in seconds, so the first result replaces it.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, f());
  return best;
}

void compare(const fs::path& dir, const std::string& label, const fs::path& original, const std::string& selector) {
  fs::path unpacked = dir / "unpacked", rezipped = dir / "rezipped.zip", work = dir / ("work" + original.extension().string());
  double zip_seconds = best_of_three([&] {
    // Both removals stay outside the timed part. Leftovers from the previous round would make
    // unzip ask about overwriting and make zip update the old archive instead of writing a new
    // one.
    fs::remove_all(unpacked);
    fs::remove(rezipped);
    auto start = Clock::now();
    run("unzip -q " + quote(original) + " -d " + quote(unpacked));
    // The `cd` keeps entry names relative to the package root; it also means the path of the
    // output must be absolute.
    run("cd " + quote(unpacked) + " && zip -q -r -X " + quote(rezipped) + " .");
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  Timing best;
  best.tool = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Each round needs a fresh copy, because the previous one has already replaced the find text.
    // The copying is not timed.
    fs::copy_file(original, work, fs::copy_options::overwrite_existing);
    Timing t = find_replace(work, selector, dir / "commands.json");
    // The whole record is taken from the round with the fastest tool time, so the caller's time
    // and the change count printed belong to that same round.
    if (t.tool < best.tool) best = t;
  }
  // A ratio above 1 means docwright took longer than unpacking and repacking.
  std::printf("%-36s docwright %6.3f s  unzip+zip %6.3f s  ratio %4.2f  (caller's JSON %5.3f s; %zu changes, "
              "%.1f MB package)\n",
              label.c_str(), best.tool, zip_seconds, best.tool / zip_seconds, best.caller, best.changed,
              static_cast<double>(fs::file_size(original)) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  std::string pattern = (fs::temp_directory_path() / "docwright-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `pattern`, so `dir` may be taken from it only
  // afterwards.
  if (!::mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  make_docx(dir / "report.docx");
  make_xlsx(dir / "book.xlsx");
  // The two comparisons share the names of their scratch files in `dir`, so they have to run one
  // after the other.
  compare(dir, "docx, 500 pages (20,000 paragraphs)", dir / "report.docx", "paragraph");
  compare(dir, "xlsx, 100,000 cells", dir / "book.xlsx", "cell");
  if (keep) {
    std::printf("data kept in %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
