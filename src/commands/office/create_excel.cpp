// Markdown to Excel: only tables carry structure; each becomes a sheet of
// text cells. Cell texts go through xml_storable_text: the writer escapes
// controls but passes U+FFFE and U+FFFF, which no XML reader accepts.
#include <xlsxwriter.h>
#include <xlsxwriter/utility.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/office/create.h"
#include "commands/office/create_markdown.h"
#include "common/unicode_text.h"
#include "platform/exclusive_temp.h"

namespace kw::office {

namespace {

using Table = std::vector<std::vector<std::string>>;

class TableCollector {
 public:
  void on(const MdItem& e) {
    bool start = e.event == MdEvent::Start;
    switch (e.event) {
      case MdEvent::Text:
        if (in_table_ && in_cell_) cell_ += e.text;
        return;
      default: break;
    }
    switch (e.block) {
      case MdBlock::Table:
        if (start) {
          rows_.clear();
          in_table_ = true;
        } else {
          if (!rows_.empty()) tables_.push_back(std::move(rows_));
          rows_.clear();
          in_table_ = false;
        }
        return;
      case MdBlock::TableHead:
      case MdBlock::TableRow:
        if (!start && !row_.empty()) rows_.push_back(std::move(row_));
        row_.clear();
        return;
      case MdBlock::TableCell:
        if (start) {
          cell_.clear();
          in_cell_ = true;
        } else {
          row_.push_back(std::move(cell_));
          cell_.clear();
          in_cell_ = false;
        }
        return;
      default: return;
    }
  }
  std::vector<Table> take() { return std::move(tables_); }

 private:
  std::vector<Table> tables_;
  Table rows_;
  std::vector<std::string> row_;
  std::string cell_;
  bool in_table_ = false;
  bool in_cell_ = false;
};

// Each line without its trailing white space; blank lines left out.
std::vector<std::string> kept_lines(std::string_view markdown) {
  std::vector<std::string> lines;
  for (std::string_view line : source_lines(markdown)) {
    std::string_view kept = trim_white_space(line);
    if (!kept.empty()) lines.emplace_back(line.substr(0, static_cast<size_t>(kept.data() - line.data()) + kept.size()));
  }
  return lines;
}

// What a cell holds at most, in characters as the writer counts them
// (UTF-8 sequences); it refuses the whole workbook for one longer text.
constexpr size_t kMaxCellChars = 32767;

// Cells cut to kMaxCellChars, by their sheet and place ("Sheet1!A2").
using CutCells = std::vector<std::string>;

// The text as a cell stores it: characters XML cannot hold left out, cut
// to what a cell holds (noted in `cut` under the cell's name).
std::string cell_text(std::string_view text, const std::string& sheet, size_t row, size_t col, CutCells& cut) {
  std::string stored = xml_storable_text(text);
  if (lxw_utf8_strlen(stored.c_str()) <= kMaxCellChars) return stored;
  size_t chars = 0, end = 0;
  for (; end < stored.size(); ++end) {
    if ((static_cast<unsigned char>(stored[end]) & 0xC0) != 0x80 && chars++ == kMaxCellChars) break;
  }
  stored.resize(end);
  char name[LXW_MAX_CELL_NAME_LENGTH];
  lxw_rowcol_to_cell(name, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col));
  cut.push_back(sheet + "!" + name);
  return stored;
}

// Tells which cells were cut; the first few are named.
std::optional<std::string> cut_notice(const CutCells& cut) {
  constexpr size_t kNamed = 10;
  if (cut.empty()) return std::nullopt;
  std::string names;
  for (size_t i = 0; i < cut.size() && i < kNamed; ++i) names += (i > 0 ? ", " : "") + cut[i];
  if (cut.size() > kNamed) names += ", …";
  return fmt::format("{} 个单元格超过 {} 个字符, 已截断为前 {} 个字符: {}", cut.size(), kMaxCellChars, kMaxCellChars,
                     names);
}

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

Result<void, std::string> check(lxw_error e) {
  if (e != LXW_NO_ERROR) return err(std::string(lxw_strerror(e)));
  return {};
}

Result<void, std::string> write_workbook(const std::string& path, const std::vector<Table>& tables,
                                         const std::vector<std::string>& lines, const std::string& tmpdir,
                                         CutCells& cut) {
  lxw_workbook_options options{};
  options.tmpdir = const_cast<char*>(tmpdir.c_str());
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (!wb) return err(std::string("cannot create the workbook"));
  std::unique_ptr<lxw_workbook, WorkbookCloser> open(wb);
  auto add_sheet = [&](size_t n) -> lxw_worksheet* {
    std::string name = fmt::format("Sheet{}", n);
    return workbook_add_worksheet(wb, name.c_str());
  };
  if (tables.empty()) {
    lxw_worksheet* ws = add_sheet(1);
    if (!ws) return err(std::string("cannot add worksheet Sheet1"));
    for (size_t r = 0; r < lines.size(); ++r) {
      if (r > LXW_ROW_MAX - 1) return check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
      if (auto ok = check(worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0,
                                                 cell_text(lines[r], "Sheet1", r, 0, cut).c_str(), nullptr));
          !ok) {
        return ok;
      }
    }
  }
  for (size_t t = 0; t < tables.size(); ++t) {
    lxw_worksheet* ws = add_sheet(t + 1);
    if (!ws) return err(fmt::format("cannot add worksheet Sheet{}", t + 1));
    for (size_t r = 0; r < tables[t].size(); ++r) {
      for (size_t c = 0; c < tables[t][r].size(); ++c) {
        if (r > LXW_ROW_MAX - 1 || c > LXW_COL_MAX - 1) return check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
        std::string text = cell_text(tables[t][r][c], fmt::format("Sheet{}", t + 1), r, c, cut);
        auto ok = check(worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), text.c_str(),
                                               nullptr));
        if (!ok) return ok;
      }
    }
  }
  return check(workbook_close(open.release()));
}

}  // namespace

Result<OfficeDocument, std::string> markdown_to_xlsx_document(std::string_view markdown) {
  TableCollector collector;
  walk_markdown(markdown, {.tables = true}, [&](const MdItem& e) { collector.on(e); });
  auto tables = collector.take();
  auto lines = kept_lines(markdown);

  // The writer only writes files: it gets a folder of its own.
  auto folder = platform::PrivateTempDir::create("kw-xlsx-");
  if (!folder) return err("生成 .xlsx 失败: " + folder.error());
  std::string path = (folder->path() / "book.xlsx").string();
  CutCells cut;
  if (auto written = write_workbook(path, tables, lines, folder->path().string(), cut); !written) {
    return err("生成 .xlsx 失败: " + written.error());
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return err(std::string("生成 .xlsx 失败: cannot read the workbook"));
  return OfficeDocument{std::move(bytes), cut_notice(cut)};
}

Result<std::string, std::string> markdown_to_xlsx(std::string_view markdown) {
  auto document = markdown_to_xlsx_document(markdown);
  if (!document) return err(std::move(document).error());
  return std::move(document->bytes);
}

}  // namespace kw::office
