// Benchmark of the document parser on generated files:
//   - a multi-page PDF, against poppler's pdftotext on the same file;
//   - a 50 MB CSV in UTF-8 and the same rows in GBK (detector + converter);
//   - a large .xlsx workbook.
// Each workload runs in a child process so that its peak resident memory
// (getrusage of the child) is its own. Data is generated into a private
// temporary folder, which is removed at the end.
//
// Usage: docparse_bench [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <fmt/format.h>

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

bool parse_ok(const fs::path& path) { return static_cast<bool>(kw::docparse::parse_document_by_extension(path)); }

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void report(const char* name, const fs::path& file, const Measurement& m) {
  double size = mib(fs::file_size(file));
  fmt::print("{:<28} {:>9.1f} MiB {:>9.3f} s {:>9.1f} MiB/s {:>9.1f} MiB peak{}\n", name, size, m.seconds,
             m.seconds > 0 ? size / m.seconds : 0.0, m.peak_kib / 1024.0, m.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  std::string pattern = (fs::temp_directory_path() / "docparse-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  fmt::print("data in {}\n\n", dir.string());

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

  fmt::print("\npdf time ratio docparse / pdftotext: {:.2f}\n", theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
  fmt::print("(the pdftotext row runs through a shell; its memory is the largest process of the two)\n");
  if (!keep) fs::remove_all(dir);
  return 0;
}
