// Workbooks: the cells of the worksheets, addressed as /<Sheet>/<A1>.
//
// A cell's text is what it shows without number formatting: the shared or
// inline string, the number as stored, TRUE/FALSE, or the error code.
// Writing keeps the kind of value a cell holds where the new text allows
// it (a number stays a number), and formatting gives the cell a new cell
// format derived from its old one, shared by every cell that had the same.
#include <algorithm>
#include <future>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_text.h"
#include "document.h"
#include "json/writer.h"
#include "text_edit.h"
#include "xml.h"

namespace kw::docwright {

namespace {

// Finds, rewrites and formats cell, header and footer texts by editing the XML trees of a
// spreadsheet package. Parts are parsed on first use: load reads the workbook part and lists its
// worksheets; sheets, shared strings and styles follow when a call needs them. A set checks its
// input first, then edits the tree and marks the part dirty, and flush puts dirty parts back into
// the package. Cells name shared strings and cell formats by position, so new entries go at the
// end of those tables, and shared string uses are counted before a write may touch them.
constexpr std::string_view kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictSheetNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kStylesType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kStrictStylesType = "http://purl.oclc.org/ooxml/officeDocument/relationships/styles";
constexpr std::string_view kStylesContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
// The last column is XFD: 24 * 676 + 6 * 26 + 4 = 16384. It fits in 16 bits, which ref_key depends
// on.
constexpr std::uint32_t kMaxColumn = 16384;
constexpr std::uint32_t kMaxRow = 1048576;

struct CellRef {
  std::uint32_t col = 0;  // 1-based
  std::uint32_t row = 0;  // 1-based
};

// Reads a reference such as "AB12" in full or returns none: one to three letters of either case,
// then a row without a leading zero, both within the sheet's limits. Signs such as the "$" of
// "$A$1" are not accepted.
std::optional<CellRef> parse_ref(std::string_view ref) {
  CellRef out;
  size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    if (i >= 3) return std::nullopt;
    // Letters are digits of a base 26 number without a zero, A being 1 and Z 26: "AB" gives 1,
    // then 1 * 26 + 2 = 28.
    out.col = out.col * 26 + static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    ++i;
  }
  if (i == 0 || i == ref.size() || ref[i] == '0') return std::nullopt;
  for (; i < ref.size(); ++i) {
    // The limit is tested before each further digit, so the row is at most 1048576 when multiplied
    // by ten and a long run of digits cannot overflow 32 bits.
    if (!std::isdigit(static_cast<unsigned char>(ref[i])) || out.row > kMaxRow) return std::nullopt;
    out.row = out.row * 10 + static_cast<std::uint32_t>(ref[i] - '0');
  }
  if (out.col > kMaxColumn || out.row > kMaxRow) return std::nullopt;
  return out;
}

// The inverse of the letter part of parse_ref. Taking one off before dividing makes up for the
// missing zero digit: 28 gives remainder 1, "B", and leaves 27 / 26 = 1, which gives "A" in front,
// so "AB". Column 0 gives an empty string.
std::string column_letters(std::uint32_t col) {
  std::string out;
  while (col > 0) {
    std::uint32_t rem = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return out;
}

std::string ref_text(CellRef r) { return column_letters(r.col) + std::to_string(r.row); }

// Packs a position into one number for the cell index, the row above the low 16 bits that hold the
// column: C2 is 2 * 65536 + 3 = 131075.
std::uint64_t ref_key(CellRef r) { return (static_cast<std::uint64_t>(r.row) << 16) | r.col; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The qualified names of one part: each part binds the spreadsheet
// namespace to a prefix of its own (writers differ: none, "x:", "s:",
// "ns0:"), so names are looked up per part, never taken from another.
struct Names {
  // The prefix comes with its colon, or is empty for a default namespace, so that plain joining
  // gives the qualified name: "x:" and "row" make "x:row". The order lists follow the element
  // sequence the schema demands; ensure_child gets them when a missing child may have to be
  // created.
  explicit Names(const std::string& s)
      : prefix(s), sheetData(s + "sheetData"), headerFooter(s + "headerFooter"), row(s + "row"), c(s + "c"), v(s + "v"), f(s + "f"), is(s + "is"), t(s + "t"),
        r(s + "r"), rPr(s + "rPr"), si(s + "si"), sheets(s + "sheets"), sheet(s + "sheet"), calcPr(s + "calcPr"),
        cellXfs(s + "cellXfs"), xf(s + "xf"), fonts(s + "fonts"), font(s + "font"), sz(s + "sz"),
        color(s + "color"), alignment(s + "alignment"),
        cell_order(xml::order_of(s, {"f", "v", "is", "extLst"})),
        font_order(xml::order_of(s, {"b", "i", "strike", "condense", "extend", "outline", "shadow", "u",
                                     "vertAlign", "sz", "color", "name", "family", "charset", "scheme"})),
        xf_order(xml::order_of(s, {"alignment", "protection", "extLst"})),
        workbook_order(xml::order_of(s, {"fileVersion", "fileSharing", "workbookPr", "workbookProtection",
                                         "bookViews", "sheets", "functionGroups", "externalReferences",
                                         "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches",
                                         "smartTagPr", "smartTagTypes", "webPublishing", "fileRecoveryPr",
                                         "webPublishObjects", "extLst"})) {}

  std::string prefix, sheetData, headerFooter, row, c, v, f, is, t, r, rPr, si, sheets, sheet, calcPr, cellXfs, xf,
      fonts, font, sz, color, alignment;
  xml::Order cell_order, font_order, xf_order, workbook_order;
};

// The texts of a sheet's header and footer, searched and replaced like
// its cells.
constexpr std::string_view kHeaderFooterTexts[] = {"oddHeader",   "oddFooter",   "evenHeader",
                                                   "evenFooter", "firstHeader", "firstFooter"};
constexpr std::string_view kHeaderFooterStep = "/headerFooter/";

// What one cell holds at most, as the workbook writer that creates files
// counts it (characters).
constexpr std::size_t kMaxCellChars = 32767;

// Counts code points by leaving out UTF-8 continuation bytes, those whose top bits are 10: "é" is
// the bytes C3 A9 and counts as one.
std::size_t char_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// With an empty prefix a name must hold no colon, otherwise an element of some other, prefixed
// namespace would pass as a spreadsheet element.
bool has_prefix(std::string_view name, const std::string& prefix) {
  return prefix.empty() ? name.find(':') == std::string_view::npos : name.starts_with(prefix);
}

// Renames the elements of a subtree copied from a part whose spreadsheet
// prefix is `from` to the prefix `to` of the part it now belongs to.
void reprefix(pugi::xml_node top, const std::string& from, const std::string& to) {
  if (from == to) return;
  for (pugi::xml_node n = top; n;) {
    if (n.type() == pugi::node_element && has_prefix(n.name(), from)) {
      n.set_name((to + std::string(std::string_view(n.name()).substr(from.size()))).c_str());
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != top && !n.next_sibling()) n = n.parent();
    if (!n || n == top) break;
    n = n.next_sibling();
  }
}

struct Sheet {
  // The name as the workbook part spells it; query builds its paths from it and find_sheet looks
  // it up.
  std::string name;
  std::string part_name;
  // Null until load_sheet has parsed the part, which is also how the code tells whether the sheet
  // is loaded. It owns the tree that data, cells and rows point into.
  std::unique_ptr<XmlPart> part;
  // Points into the workbook's names_ map, whose entries are held by unique_ptr and so stay put
  // when further prefixes are added.
  const Names* n = nullptr;
  pugi::xml_node data;
  bool indexed = false;
  bool implicit_refs = false;  // some row or cell has no r attribute
  // Keyed by ref_key and filled by index. create_cell has to add each new cell here, or a later
  // set of the same position would create a second one.
  std::unordered_map<std::uint64_t, pugi::xml_node> cells;
  // Ordered by row number, so that create_cell can find the row a new one must precede. Rows
  // without cells are in it too.
  std::map<std::uint32_t, pugi::xml_node> rows;
};

class Workbook : public Document {
 public:
  explicit Workbook(Package& package) : package_(package) {}

  std::string_view selector() const override { return "cell"; }
  std::string_view kind() const override { return "workbook"; }

  // Does ahead of time the parsing and counting that the first text written to a cell may
  // otherwise have to wait for.
  Status preload() override {
    if (auto loaded = load(); !loaded) return loaded;
    return count_shared_references();
  }

  // Returns the matching texts sheet by sheet, the cells in document order and then the header and
  // footer texts, each with a path that set accepts. Empty texts are passed over before the
  // matcher sees them, and the first part that cannot be read ends the search with its error.
  Result<std::vector<Hit>, std::string> query(const Matcher& matcher) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    std::vector<Hit> hits;
    // Started before the worksheets are parsed so that both run at the same time;
    // load_shared_strings below then waits for the result.
    start_loading_shared_strings();
    for (Sheet& sheet : sheets_) {
      if (auto s = load_sheet(sheet); !s) return err(std::move(s.error()));
    }
    if (auto s = load_shared_strings(); !s) return err(std::move(s.error()));
    for (Sheet& sheet : sheets_) {
      // The callback can only stop the walk, not return an error through it, so a failure is kept
      // here and checked after the walk.
      Status status;
      walk_cells(sheet, [&](pugi::xml_node c, CellRef ref) {
        auto text = cell_text(c, *sheet.n);
        if (!text) {
          status = err(std::move(text.error()));
          return false;
        }
        if (!text->empty() && matcher.matches(*text)) {
          hits.push_back({fmt::format("/{}/{}", sheet.name, ref_text(ref)), std::move(*text)});
        }
        return true;
      });
      if (!status) return err(std::move(status.error()));
      for (pugi::xml_node text : header_footer_texts(sheet)) {
        std::string value = text.text().get();
        if (!value.empty() && matcher.matches(value)) {
          hits.push_back({fmt::format("/{}{}{}", sheet.name, kHeaderFooterStep, xml::local_name(text)), std::move(value)});
        }
      }
    }
    return hits;
  }

  // Writes a text, a format or both to one cell, creating the cell if it is missing. The checks
  // and the loading that can fail come before the cell is created or written, so a refused call
  // leaves the worksheet as it was.
  Result<std::string, std::string> set(std::string_view path, const SetProps& props) override {
    if (auto loaded = load(); !loaded) return err(std::move(loaded.error()));
    // Tried first because such a path also has the shape of a cell path, and its last step would
    // be refused as a cell reference.
    if (auto text = header_footer_of(path)) return set_header_footer(path, *text, props);
    // The last slash parts sheet and cell: in "/Sheet1/B2" it is at 7, so the name is the 6
    // characters from position 1 and the reference is "B2". A slash at 0, as in "/B2", means the
    // sheet is missing.
    size_t slash = path.rfind('/');
    if (!path.starts_with('/') || slash == 0 || slash == std::string_view::npos) {
      return err(fmt::format("not a cell path (/<Sheet>/<A1>): {}", text::quote_excerpt(path)));
    }
    std::string_view sheet_name = path.substr(1, slash - 1);
    auto ref = parse_ref(path.substr(slash + 1));
    if (!ref) return err(fmt::format("not a cell reference: {}", text::quote_excerpt(path.substr(slash + 1))));
    Sheet* sheet = find_sheet(sheet_name);
    if (!sheet) return err(fmt::format("no sheet named {}", text::quote_excerpt(sheet_name)));
    if (auto s = load_sheet(*sheet); !s) return err(std::move(s.error()));
    index(*sheet);
    const Names& n = *sheet->n;

    std::optional<std::string> text;
    // The length check below measures the text after this conversion, which is the text that gets
    // written.
    if (const auto& given = props.new_text(true)) text = kw::xml_storable_text(*given);
    if (text && char_count(*text) > kMaxCellChars) {
      return err(fmt::format("cell {} would hold {} characters, more than the {} a cell can hold", ref_text(*ref),
                             char_count(*text), kMaxCellChars));
    }
    bool style_change = props.font_color || props.font_size || props.alignment;
    if (!text && !style_change) return err("lineSpacing does not apply to cells");
    // 409 points is the largest font size Excel accepts.
    if (props.font_size && *props.font_size > 409) {
      return err(fmt::format("fontSize: {} points is out of range", decimal(*props.font_size)));
    }
    pugi::xml_node cell;
    if (auto it = sheet->cells.find(ref_key(*ref)); it != sheet->cells.end()) cell = it->second;
    // Only a new text is refused here; a cell with a formula can still be formatted.
    if (text && cell && cell.child(n.f.c_str())) {
      return err(fmt::format("cell {} holds a formula; its value is not replaced", ref_text(*ref)));
    }
    // The counts must be taken before the write, since set_value and shared_index read and update
    // shared_refs_. Counting also loads the shared strings, and set_value decides by shared_
    // whether a new string goes there or into the cell.
    if (text && is_shared_string(cell)) {
      if (auto s = count_shared_references(); !s) return err(std::move(s.error()));
    }
    std::optional<std::size_t> style;
    if (style_change) {
      // A missing cell, or one without an s attribute, uses format 0. The style is derived before
      // the cell is created, so a failure here adds no empty cell to the sheet.
      auto s = derived_style(cell ? cell.attribute("s").as_uint(0) : 0, props);
      if (!s) return err(std::move(s.error()));
      style = *s;
    }

    if (!cell) {
      cell = create_cell(*sheet, *ref);
      sheet->part->dirty = true;
    }
    if (text) {
      // False means that only the shared string table changed. The worksheet then need not be
      // written again, but formulas may still read the new text, so recalculation is marked in
      // both cases.
      if (set_value(cell, *text, n)) sheet->part->dirty = true;
      mark_recalculation();
    }
    if (style) {
      xml::set_attr(cell, "s", std::to_string(*style));
      sheet->part->dirty = true;
    }
    std::string out = fmt::format("set {}: {}", path, props.names);
    // Reached only when another property was applied; lineSpacing alone was refused above.
    if (props.line_spacing) out += " (lineSpacing does not apply to cells)";
    return out;
  }

  bool changed() const override {
    for (const XmlPart* part : {workbook_.get(), shared_.get(), styles_.get()}) {
      if (part && part->dirty) return true;
    }
    for (const Sheet& s : sheets_) {
      if (s.part && s.part->dirty) return true;
    }
    return false;
  }

  Status flush() override {
    for (XmlPart* part : {workbook_.get(), shared_.get(), styles_.get()}) {
      if (part && part->dirty) package_.put(part->name, xml::serialize(part->doc));
    }
    for (Sheet& s : sheets_) {
      if (s.part && s.part->dirty) package_.put(s.part->name, xml::serialize(s.part->doc));
    }
    return {};
  }

  // Reads the workbook part, finds the shared strings and styles through its relationships and
  // lists the worksheets in workbook order without parsing them. workbook_ doubles as the sign
  // that this is done and is set last, so a failed load is tried again by the next call.
  Status load() override {
    if (workbook_) return {};
    auto part = load_part(package_, package_.main_part());
    if (!part) return err(std::move(part.error()));
    pugi::xml_node root = (*part)->doc.document_element();
    wb_ = &names_for(root);
    // The attribute that links a sheet to its part is in the relationships namespace, whose prefix
    // is up to the writer, so its name is put together here, usually as "r:id".
    std::string rel_attr = xml::prefix_for(root, {kRelNs, kStrictRelNs}, "r:") + "id";
    auto rels = package_.relationships(package_.main_part());
    if (!rels) return err(std::move(rels.error()));
    for (const Relationship& r : *rels) {
      if (r.external) continue;
      if (r.type.ends_with("/sharedStrings")) shared_name_ = Package::resolve(package_.main_part(), r.target);
      if (r.type.ends_with("/styles")) styles_name_ = Package::resolve(package_.main_part(), r.target);
    }
    // A relationship to a part the package does not hold names nothing:
    // other readers open such workbooks as if it were not there.
    if (!package_.has_part(shared_name_)) shared_name_.clear();
    if (!package_.has_part(styles_name_)) styles_name_.clear();
    for (pugi::xml_node s : root.child(wb_->sheets.c_str()).children(wb_->sheet.c_str())) {
      std::string_view id = s.attribute(rel_attr.c_str()).value();
      for (const Relationship& r : *rels) {
        // Other sheet kinds listed among the sheets, such as chart sheets, have a different
        // relationship type and are left out, as they hold no cells.
        if (r.id == id && !r.external && r.type.ends_with("/worksheet")) {
          Sheet sheet;
          sheet.name = s.attribute("name").value();
          sheet.part_name = Package::resolve(package_.main_part(), r.target);
          sheets_.push_back(std::move(sheet));
        }
      }
    }
    // The document stays where it is on the heap when its unique_ptr moves, so nodes taken from it
    // before remain valid.
    workbook_ = std::move(*part);
    return {};
  }

 private:
  // Gives one Names object per prefix, shared by the parts that use the same one. The reference
  // stays valid as long as the workbook does, which lets sheets and members keep plain pointers to
  // it.
  const Names& names_for(pugi::xml_node root) {
    std::string prefix = xml::prefix_for(root, {kSheetNs, kStrictSheetNs}, "");
    auto& slot = names_[prefix];
    if (!slot) slot = std::make_unique<Names>(prefix);
    return *slot;
  }

  // Lists the texts that are present, in document order; a sheet without a headerFooter element
  // gives none. The sheet must be loaded.
  std::vector<pugi::xml_node> header_footer_texts(const Sheet& sheet) const {
    std::vector<pugi::xml_node> out;
    pugi::xml_node hf = sheet.part->doc.document_element().child(sheet.n->headerFooter.c_str());
    for (pugi::xml_node c : hf.children()) {
      if (c.type() != pugi::node_element || !has_prefix(c.name(), sheet.n->prefix)) continue;
      if (std::ranges::find(kHeaderFooterTexts, xml::local_name(c)) != std::end(kHeaderFooterTexts)) out.push_back(c);
    }
    return out;
  }

  // The header or footer text a path such as /Sheet1/headerFooter/oddHeader
  // names (sheet names hold no "/"), or none for a cell path.
  static std::optional<std::string_view> header_footer_of(std::string_view path) {
    size_t step = path.rfind(kHeaderFooterStep);
    // A step at 0 would leave no room for a sheet name.
    if (step == std::string_view::npos || step == 0) return std::nullopt;
    std::string_view text = path.substr(step + kHeaderFooterStep.size());
    if (std::ranges::find(kHeaderFooterTexts, text) == std::end(kHeaderFooterTexts)) return std::nullopt;
    return text;
  }

  // Replaces a header or footer text that already exists; a missing one is an error and is not
  // created. No recalculation is marked, because formulas read cells, not headers.
  Result<std::string, std::string> set_header_footer(std::string_view path, std::string_view name,
                                                     const SetProps& props) {
    // In "/Sheet1/headerFooter/oddHeader" the step begins at 7, so the name is the 6 characters
    // after the first slash.
    std::string_view sheet_name = path.substr(1, path.rfind(kHeaderFooterStep) - 1);
    Sheet* sheet = find_sheet(sheet_name);
    if (!sheet) return err(fmt::format("no sheet named {}", text::quote_excerpt(sheet_name)));
    if (auto s = load_sheet(*sheet); !s) return err(std::move(s.error()));
    const auto& given = props.new_text(true);
    if (!given) return err("a header or footer takes a text, not a format");
    pugi::xml_node target;
    for (pugi::xml_node t : header_footer_texts(*sheet)) {
      if (xml::local_name(t) == name) target = t;
    }
    if (!target) return err(fmt::format("sheet {} has no {}", text::quote_excerpt(sheet->name), name));
    xml::set_text(target, *given, false);
    sheet->part->dirty = true;
    return fmt::format("set {}: {}", path, props.names);
  }

  // An exact match on any sheet wins over a match that differs in the case of ASCII letters, hence
  // two passes. The pointer goes into sheets_, which no longer grows once load is done.
  Sheet* find_sheet(std::string_view name) {
    for (Sheet& s : sheets_) {
      if (s.name == name) return &s;
    }
    for (Sheet& s : sheets_) {
      if (ascii_iequal(s.name, name)) return &s;
    }
    return nullptr;
  }

  // Parses the worksheet once. sheet.part is set only after sheetData was found, so a sheet that
  // failed is not taken for a loaded one.
  Status load_sheet(Sheet& sheet) {
    if (sheet.part) return {};
    auto part = load_part(package_, sheet.part_name);
    if (!part) return err(std::move(part.error()));
    sheet.n = &names_for((*part)->doc.document_element());
    sheet.data = (*part)->doc.document_element().child(sheet.n->sheetData.c_str());
    if (!sheet.data) return err(fmt::format("part {} has no sheetData", sheet.part_name));
    sheet.part = std::move(*part);
    return {};
  }

  // Calls f(cell, ref) for each cell in order; positions left out follow
  // the previous row or cell. Stops when f returns false.
  template <class F>
  void walk_cells(Sheet& sheet, F&& f) {
    std::uint32_t row_no = 0;
    for (pugi::xml_node row = sheet.data.first_child(); row; row = row.next_sibling()) {
      if (!xml::is(row, sheet.n->row)) continue;
      std::uint32_t r = row.attribute("r").as_uint(0);
      // A row without a number, or with 0, comes right after the previous one: after row 5 it is
      // row 6, and the first row of a sheet is row 1.
      row_no = r ? r : row_no + 1;
      std::uint32_t col = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!xml::is(c, sheet.n->c)) continue;
        auto ref = parse_ref(c.attribute("r").value());
        col = ref ? ref->col : col + 1;
        // A cell's own reference decides its position, its row included; the counted row and
        // column only fill in for a reference that is absent or cannot be read.
        if (!f(c, CellRef{col, ref ? ref->row : row_no})) return;
      }
    }
  }

  // Builds the position lookups once per sheet, on the first set that needs them; query does
  // without and walks the cells. If a position occurs twice, the later element is the one kept.
  void index(Sheet& sheet) {
    if (sheet.indexed) return;
    sheet.cells.reserve(1024);
    std::uint32_t row_no = 0;
    // Rows get a pass of their own because walk_cells reports cells only, and a row without cells
    // must still be found when one is added to it.
    for (pugi::xml_node row = sheet.data.first_child(); row; row = row.next_sibling()) {
      if (!xml::is(row, sheet.n->row)) continue;
      std::uint32_t r = row.attribute("r").as_uint(0);
      if (!r) sheet.implicit_refs = true;
      row_no = r ? r : row_no + 1;
      sheet.rows[row_no] = row;
    }
    walk_cells(sheet, [&](pugi::xml_node c, CellRef ref) {
      if (!c.attribute("r")) sheet.implicit_refs = true;
      sheet.cells[ref_key(ref)] = c;
      return true;
    });
    sheet.indexed = true;
  }

  // A new cell goes in column order into its row, the row in row order;
  // every position is written out first so that none shifts.
  pugi::xml_node create_cell(Sheet& sheet, CellRef ref) {
    // An element without a number takes its place from the one before it, so an insertion would
    // move it: with unnumbered A1 and B1, a new cell between them would turn B1 into C1. Numbering
    // the whole sheet once rules that out for later insertions too.
    if (sheet.implicit_refs) {
      for (auto& [no, row] : sheet.rows) xml::set_attr(row, "r", std::to_string(no));
      walk_cells(sheet, [&](pugi::xml_node c, CellRef r) {
        xml::set_attr(c, "r", ref_text(r));
        return true;
      });
      sheet.implicit_refs = false;
    }
    pugi::xml_node row;
    if (auto it = sheet.rows.find(ref.row); it != sheet.rows.end()) {
      row = it->second;
    } else {
      // The row is not in the map, so this is the first row with a higher number; without one the
      // new row goes last.
      auto next = sheet.rows.upper_bound(ref.row);
      row = next == sheet.rows.end() ? sheet.data.append_child(sheet.n->row.c_str())
                                     : sheet.data.insert_child_before(sheet.n->row.c_str(), next->second);
      row.append_attribute("r") = ref.row;
      sheet.rows[ref.row] = row;
    }
    // spans is an optional hint of which columns the row covers, and the new cell may lie outside
    // it.
    row.remove_attribute("spans");
    pugi::xml_node before;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (!xml::is(c, sheet.n->c)) continue;
      auto r = parse_ref(c.attribute("r").value());
      // The new cell goes before the first cell further right: D1 in a row with A1, C1 and E1 goes
      // before E1. If there is none, it is appended.
      if (r && r->col > ref.col) {
        before = c;
        break;
      }
    }
    pugi::xml_node cell = before ? row.insert_child_before(sheet.n->c.c_str(), before) : row.append_child(sheet.n->c.c_str());
    cell.append_attribute("r") = ref_text(ref).c_str();
    sheet.cells[ref_key(ref)] = cell;
    return cell;
  }

  // Whether writing a text to this cell may involve the shared string table, not just whether the
  // cell holds a shared string now. A missing cell or a number may also turn into a shared string
  // if the workbook has that part; only an inline string stays in its cell.
  bool is_shared_string(pugi::xml_node cell) const {
    if (!cell) return !shared_name_.empty();
    std::string_view t = cell.attribute("t").value();
    return t == "s" || (t != "inlineStr" && !shared_name_.empty());
  }

  // How many cells use each shared string, over every worksheet: a string
  // only one cell uses is rewritten in place, so the worksheet stays as it
  // is and the table does not grow.
  Status count_shared_references() {
    if (shared_refs_counted_) return {};
    start_loading_shared_strings();
    for (Sheet& sheet : sheets_) {
      if (auto s = load_sheet(sheet); !s) return s;
    }
    if (auto s = load_shared_strings(); !s) return s;
    shared_refs_.assign(shared_items_.size(), 0);
    for (Sheet& sheet : sheets_) {
      if (auto s = load_sheet(sheet); !s) return s;
      walk_cells(sheet, [&](pugi::xml_node c, CellRef) {
        if (std::string_view(c.attribute("t").value()) == "s") {
          // A cell without a value gives the table's size as its index, which the next line
          // rejects together with other indexes out of range.
          std::size_t index = c.child(sheet.n->v.c_str()).text().as_ullong(shared_refs_.size());
          if (index < shared_refs_.size()) ++shared_refs_[index];
        }
        return true;
      });
    }
    shared_refs_counted_ = true;
    return {};
  }

  // The shared strings are parsed on a thread of their own while the
  // worksheets are parsed here; the archive is read from this thread only.
  void start_loading_shared_strings() {
    // Nothing is started if the strings are loaded, if there are none, or if a parse is already
    // running.
    if (shared_ || shared_name_.empty() || pending_shared_.valid()) return;
    auto bytes = package_.read(shared_name_);
    // The task owns its copies of the bytes and the name and touches no member, so this thread can
    // go on changing the workbook meanwhile.
    pending_shared_ = std::async(std::launch::async, [bytes = std::move(bytes), name = shared_name_]()
                                                         -> Result<std::unique_ptr<XmlPart>, std::string> {
      if (!bytes) return err(bytes.error());
      return parse_part(name, *bytes);
    });
  }

  // Takes the result of the background parse, waiting if need be, or parses here if none was
  // started. It succeeds without setting shared_ when the workbook has no shared strings.
  Status load_shared_strings() {
    if (shared_ || shared_name_.empty()) return {};
    // get() empties the future, so after a failed parse the next call loads the part afresh.
    auto part = pending_shared_.valid() ? pending_shared_.get() : load_part(package_, shared_name_);
    if (!part) return err(std::move(part.error()));
    sst_ = &names_for((*part)->doc.document_element());
    for (pugi::xml_node si : (*part)->doc.document_element().children(sst_->si.c_str())) shared_items_.push_back(si);
    shared_ = std::move(*part);
    return {};
  }

  // Plain text of a string item (<si> or <is>): its text and its runs'
  // texts, phonetic runs left out.
  static std::string rich_text(pugi::xml_node item, const Names& n) {
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
      if (xml::is(c, n.t)) {
        out += c.text().get();
      } else if (xml::is(c, n.r)) {
        out += c.child(n.t.c_str()).text().get();
      }
    }
    return out;
  }

  // A cell's text; `n` are its sheet's names.
  Result<std::string, std::string> cell_text(pugi::xml_node c, const Names& n) {
    std::string_view t = c.attribute("t").value();
    pugi::xml_node v = c.child(n.v.c_str());
    if (t == "s") {
      if (auto s = load_shared_strings(); !s) return err(std::move(s.error()));
      // A missing index falls back to the table's size, so it counts as out of range and reads as
      // an empty text.
      std::size_t index = v.text().as_ullong(shared_items_.size());
      if (index >= shared_items_.size()) return std::string();
      return rich_text(shared_items_[index], *sst_);
    }
    if (t == "inlineStr") return rich_text(c.child(n.is.c_str()), n);
    if (t == "b") return std::string(std::string_view(v.text().get()) == "1" ? "TRUE" : "FALSE");
    return std::string(v.text().get());
  }

  // Only an item with runs counts as rich; a missing item does not.
  static bool is_rich(pugi::xml_node item, const Names& n) { return item && item.child(n.r.c_str()); }

  // A string item's text. A rich item (one of runs) keeps its runs: the
  // changed stretches go into the runs where they begin. A plain item
  // becomes one text element.
  void write_string_item(pugi::xml_node item, const std::string& text, const Names& n) {
    if (is_rich(item, n)) {
      std::vector<pugi::xml_node> pieces;
      std::vector<std::string> old_texts;
      for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (xml::is(c, n.t)) {
          pieces.push_back(c);
          old_texts.push_back(c.text().get());
        } else if (xml::is(c, n.r)) {
          pieces.push_back(c);
          old_texts.push_back(c.child(n.t.c_str()).text().get());
        }
      }
      // Called back with a piece's position and its new text. A piece left empty is removed with
      // its whole run, so no run without text stays behind.
      rewrite_changed_pieces(old_texts, text, [&](size_t i, const std::string& new_text) {
        if (new_text.empty()) {
          item.remove_child(pieces[i]);
          return;
        }
        pugi::xml_node t = xml::is(pieces[i], n.t) ? pieces[i] : pieces[i].child(n.t.c_str());
        if (!t) t = pieces[i].append_child(n.t.c_str());
        xml::set_text(t, new_text, true);
      });
      // If every piece was removed, an empty text element keeps the item from having no text at
      // all. It goes first because phonetic runs must come after the text.
      if (!item.child(n.t.c_str()) && !item.child(n.r.c_str())) item.prepend_child(n.t.c_str());
      return;
    }
    while (item.first_child()) item.remove_child(item.first_child());
    xml::set_text(item.append_child(n.t.c_str()), text, true);
  }

  // The shared string for `text`: a plain one shared with other cells, or
  // a new copy of the rich item the cell held (written with the names `from`).
  std::size_t shared_index(const std::string& text, pugi::xml_node rich, const Names& from) {
    pugi::xml_node sst = shared_->doc.document_element();
    // A rich item skips the lookup, because an equal plain string would lose its formatting.
    if (!rich) {
      build_shared_lookup();
      if (auto it = shared_lookup_.find(text); it != shared_lookup_.end()) {
        ++shared_refs_[it->second];
        return it->second;
      }
    }
    pugi::xml_node si = rich ? sst.append_copy(rich) : sst.append_child(sst_->si.c_str());
    // An item copied from a cell is an is element with the worksheet's prefix; here it gets the
    // table's prefix and becomes an si.
    if (rich) {
      reprefix(si, from.prefix, sst_->prefix);
      si.set_name(sst_->si.c_str());
    }
    write_string_item(si, text, *sst_);
    shared_items_.push_back(si);
    shared_refs_.push_back(1);
    std::size_t index = shared_items_.size() - 1;
    // Later cells given the same text then reuse this entry. Rich items stay out of the lookup.
    if (!rich) shared_lookup_.emplace(text, index);
    xml::set_attr(sst, "uniqueCount", std::to_string(shared_items_.size()));
    // count is the number of uses and cannot be below the number of entries; it is raised to that
    // when needed and otherwise left as it was.
    if (sst.attribute("count").as_ullong(0) < shared_items_.size()) {
      xml::set_attr(sst, "count", std::to_string(shared_items_.size()));
    }
    shared_->dirty = true;
    return index;
  }

  // Maps each plain text to its first position in the table. It is built when a plain string is
  // first needed and kept up to date by set_value and shared_index from then on.
  void build_shared_lookup() {
    if (shared_lookup_built_) return;
    shared_lookup_.reserve(shared_items_.size());
    for (std::size_t i = 0; i < shared_items_.size(); ++i) {
      if (!shared_items_[i].child(sst_->r.c_str())) shared_lookup_.try_emplace(rich_text(shared_items_[i], *sst_), i);
    }
    shared_lookup_built_ = true;
  }

  // Whether the cell itself changed (a string it alone uses is rewritten in
  // the shared table instead).
  bool set_value(pugi::xml_node cell, const std::string& text, const Names& n) {
    std::string_view type = cell.attribute("t").value();
    if (type == "s" && !text.empty()) {
      std::size_t index = cell.child(n.v.c_str()).text().as_ullong(shared_items_.size());
      if (index < shared_items_.size() && shared_refs_[index] == 1) {
        pugi::xml_node si = shared_items_[index];
        bool rich = is_rich(si, *sst_);
        if (shared_lookup_built_) {
          // The old text must leave the lookup before the item is rewritten, or a later cell
          // asking for it would be handed the new text. The entry goes only if it names this item,
          // since an equal string elsewhere in the table may own it.
          if (auto it = shared_lookup_.find(rich_text(si, *sst_)); it != shared_lookup_.end() && it->second == index) {
            shared_lookup_.erase(it);
          }
          if (!rich) shared_lookup_.try_emplace(text, index);
        }
        write_string_item(si, text, *sst_);
        shared_->dirty = true;
        return false;
      }
      // Other cells still show this string, so it is left alone and this cell gives up its use.
      // With a count of 2, the one remaining cell can later be rewritten in place.
      if (index < shared_items_.size()) --shared_refs_[index];
    }
    bool was_number = (type.empty() || type == "n") && cell.child(n.v.c_str());
    bool was_empty = !cell.child(n.v.c_str()) && !cell.child(n.is.c_str());
    pugi::xml_node old_item;
    const Names* old_names = &n;
    if (type == "s") {
      std::size_t index = cell.child(n.v.c_str()).text().as_ullong(shared_items_.size());
      if (index < shared_items_.size()) old_item = shared_items_[index];
      old_names = sst_;
    } else if (type == "inlineStr") {
      old_item = cell.child(n.is.c_str());
    }
    pugi::xml_document keep;  // a rich item's runs outlive the old item
    // Copied before the old value is removed below, because an inline item is destroyed along with
    // its is element.
    pugi::xml_node old_rich = is_rich(old_item, *old_names) ? keep.append_copy(old_item) : pugi::xml_node();
    bool inline_before = type == "inlineStr";

    xml::remove_children(cell, n.v);
    xml::remove_children(cell, n.is);
    // An emptied cell stays in the sheet and keeps its format, but has neither value nor type.
    if (text.empty()) {
      cell.remove_attribute("t");
      return true;
    }
    // Only a cell that held a number, a boolean, an error or nothing may become a number. Writing
    // 42 over a stored string keeps it a string, so codes kept as text do not change their kind.
    if ((was_number || was_empty || type == "b" || type == "e") && strict_number(text)) {
      // Without a t attribute the value is read as a number.
      cell.remove_attribute("t");
      xml::set_text(xml::ensure_child(cell, n.v, n.cell_order), text, false);
      return true;
    }
    // Inline strings stay inline, and a workbook without a shared string table gets inline strings
    // rather than a new table.
    if (inline_before || !shared_) {
      xml::set_attr(cell, "t", "inlineStr");
      pugi::xml_node is = xml::ensure_child(cell, n.is, n.cell_order);
      if (old_rich) {
        // The old runs go in first, so that write_string_item has pieces to spread the new text
        // over and their formatting survives. A run from the shared table may carry another prefix
        // than this sheet uses.
        for (pugi::xml_node c : old_rich.children()) reprefix(is.append_copy(c), old_names->prefix, n.prefix);
      }
      write_string_item(is, text, n);
      return true;
    }
    std::size_t index = shared_index(text, old_rich, *old_names);
    xml::set_attr(cell, "t", "s");
    xml::ensure_child(cell, n.v, n.cell_order).text().set(std::to_string(index).c_str());
    return true;
  }

  // Formulas elsewhere may read the changed cells: their stored results are
  // recomputed when the workbook is next opened.
  void mark_recalculation() {
    if (recalculation_marked_) return;
    pugi::xml_node root = workbook_->doc.document_element();
    // The flag applies to the whole workbook, so setting it once per run is enough. calcPr is
    // created at its place in the schema's order if the workbook has none.
    xml::set_attr(xml::ensure_child(root, wb_->calcPr, wb_->workbook_order), "fullCalcOnLoad", "1");
    workbook_->dirty = true;
    recalculation_marked_ = true;
  }

  // Loads the cell formats and fonts into lists whose positions are the numbers that cells and
  // formats use. At least one cell format is required, while missing fonts matter only once a font
  // is to be changed.
  Status load_styles() {
    if (styles_) return {};
    auto part = styles_name_.empty() ? new_styles_part() : load_part(package_, styles_name_);
    if (!part) return err(std::move(part.error()));
    pugi::xml_node root = (*part)->doc.document_element();
    st_ = &names_for(root);
    cell_xfs_ = root.child(st_->cellXfs.c_str());
    fonts_ = root.child(st_->fonts.c_str());
    if (!cell_xfs_ || !cell_xfs_.child(st_->xf.c_str())) return err("the workbook's styles have no cell formats");
    for (pugi::xml_node xf : cell_xfs_.children(st_->xf.c_str())) xfs_.push_back(xf);
    for (pugi::xml_node font : fonts_.children(st_->font.c_str())) font_list_.push_back(font);
    styles_ = std::move(*part);
    return {};
  }

  // A workbook may come without a styles part (the format allows it; some
  // writers leave it out): formatting then adds the smallest one, one font
  // and one cell format that every cell without a format of its own uses.
  Result<std::unique_ptr<XmlPart>, std::string> new_styles_part() {
    // The "?" is what comes back if the root does not bind the strict namespace. A strict workbook
    // then gets the strict namespace and relationship type for its new part too.
    bool strict = xml::prefix_for(workbook_->doc.document_element(), {kStrictSheetNs}, "?") != "?";
    std::string name = "xl/styles.xml";
    // A part with this name may exist without the workbook referring to it, so the first free name
    // is taken: styles.xml, styles2.xml, styles3.xml and so on.
    for (int k = 2; package_.has_part(name); ++k) name = fmt::format("xl/styles{}.xml", k);
    // Written with the prefix the workbook gives the spreadsheet namespace.
    const std::string& prefix = wb_->prefix;
    // NS stands where the namespace declaration goes. Two fills are listed because spreadsheet
    // programs reserve the first two for none and gray125.
    std::string body =
        "<styleSheet NS><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
        "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/>"
        "</border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
        "</cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
        "</styleSheet>";
    // The XML declaration is put down before the loop, so its opening bracket gets no prefix.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    for (size_t i = 0; i < body.size(); ++i) {
      text += body[i];
      if (body[i] != '<') continue;
      // In a closing tag the prefix goes after the slash: with "x:", "</font>" becomes "</x:font>"
      // and "<font>" becomes "<x:font>".
      if (body[i + 1] == '/') text += body[++i];
      text += prefix;
    }
    // The prefix loses its colon here: "x:" gives xmlns:x, and an empty prefix gives plain xmlns.
    std::string ns = fmt::format("{}=\"{}\"", prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1),
                                 strict ? kStrictSheetNs : kSheetNs);
    text.replace(text.find("NS"), 2, ns);
    auto part = parse_part(name, text);
    if (!part) return err(std::move(part.error()));
    // The part is reached through a relationship and typed by a content type override; without
    // these two, readers would not find it as the workbook's styles.
    auto rel = package_.add_relationship(package_.main_part(), strict ? kStrictStylesType : kStylesType,
                                         Package::relative_target(package_.main_part(), name));
    if (!rel) return err(std::move(rel.error()));
    package_.add_override(name, kStylesContentType);
    styles_name_ = name;
    (*part)->dirty = true;
    return part;
  }

  // The cell format that is `old` with the requested changes; one per
  // distinct (old format, changes) in a run.
  Result<std::size_t, std::string> derived_style(std::size_t old, const SetProps& props) {
    if (auto s = load_styles(); !s) return err(std::move(s.error()));
    bool font_change = props.font_color || props.font_size;
    if (font_change && font_list_.empty()) return err("the workbook's styles have no fonts");
    // A format number beyond the table is treated as the default format 0.
    if (old >= xfs_.size()) old = 0;
    // Format 3 with only the colour FF0000 requested gives "3|FF0000||-1". Later cells with the
    // same format and request get the same new format, so the table grows once per combination and
    // not once per cell.
    std::string key = fmt::format("{}|{}|{}|{}", old, props.font_color.value_or(""),
                                  props.font_size ? decimal(*props.font_size) : "",
                                  props.alignment ? static_cast<int>(*props.alignment) : -1);
    if (auto it = derived_.find(key); it != derived_.end()) return it->second;

    // The copy goes after the last format, since an insertion further up would shift the numbers
    // other cells use. With formats 0 to 4, the new one is 5 and count becomes 6.
    pugi::xml_node xf = cell_xfs_.insert_copy_after(xfs_[old], xfs_.back());
    xfs_.push_back(xf);
    xml::set_attr(cell_xfs_, "count", std::to_string(xfs_.size()));
    if (font_change) {
      std::size_t font_id = xf.attribute("fontId").as_ullong(0);
      if (font_id >= font_list_.size()) font_id = 0;
      // The font is copied because other formats may use the same one, and changing it would
      // restyle their cells too.
      pugi::xml_node font = fonts_.insert_copy_after(font_list_[font_id], font_list_.back());
      font_list_.push_back(font);
      xml::set_attr(fonts_, "count", std::to_string(font_list_.size()));
      if (props.font_size) {
        // Rounded to hundredths of a point: 10.456 becomes 1046 / 100 = 10.46.
        xml::set_attr(xml::ensure_child(font, st_->sz, st_->font_order), "val",
                      decimal(std::round(*props.font_size * 100) / 100));
      }
      if (props.font_color) {
        pugi::xml_node color = xml::ensure_child(font, st_->color, st_->font_order);
        // The old colour may be given by theme, index or tint, which must not remain beside the
        // new rgb value.
        color.remove_attributes();
        // The value is alpha, red, green, blue; FF in front makes the colour opaque, so FF0000 is
        // written as FFFF0000.
        color.append_attribute("rgb") = ("FF" + *props.font_color).c_str();
      }
      xml::set_attr(xf, "fontId", std::to_string(font_list_.size() - 1));
      // Tells readers to use this format's own font rather than the one of the named style it is
      // based on.
      xml::set_attr(xf, "applyFont", "1");
    }
    if (props.alignment) {
      // Indexed by the alignment's enum value, so the order here must match the order of that
      // enum.
      static constexpr const char* kValues[] = {"left", "center", "right", "justify"};
      pugi::xml_node alignment = xml::ensure_child(xf, st_->alignment, st_->xf_order);
      xml::set_attr(alignment, "horizontal", kValues[static_cast<int>(*props.alignment)]);
      xml::set_attr(xf, "applyAlignment", "1");
    }
    styles_->dirty = true;
    derived_[key] = xfs_.size() - 1;
    return xfs_.size() - 1;
  }

  Package& package_;
  // Entries are not removed, because wb_, sst_, st_ and the sheets point to them.
  std::map<std::string, std::unique_ptr<Names>> names_;  // by prefix
  const Names* wb_ = nullptr;   // the workbook part's
  const Names* sst_ = nullptr;  // the shared strings part's
  const Names* st_ = nullptr;   // the styles part's
  std::unique_ptr<XmlPart> workbook_;
  std::vector<Sheet> sheets_;
  bool recalculation_marked_ = false;

  std::string shared_name_;
  std::unique_ptr<XmlPart> shared_;
  std::future<Result<std::unique_ptr<XmlPart>, std::string>> pending_shared_;
  // The items by position, the number a cell stores. Entries are appended but not removed or
  // reordered, so that cells not being edited keep their text.
  std::vector<pugi::xml_node> shared_items_;
  std::unordered_map<std::string, std::size_t> shared_lookup_;
  bool shared_lookup_built_ = false;
  // Uses per shared string, parallel to shared_items_. Meaningful only once shared_refs_counted_
  // is set.
  std::vector<std::size_t> shared_refs_;
  bool shared_refs_counted_ = false;

  std::string styles_name_;
  std::unique_ptr<XmlPart> styles_;
  pugi::xml_node cell_xfs_, fonts_;
  std::vector<pugi::xml_node> xfs_, font_list_;
  // The new format's number by old format and requested changes, as derived_style builds the key.
  std::map<std::string, std::size_t> derived_;
};

}  // namespace

// The workbook keeps a reference to the package, which must outlive it. Nothing is read until the
// first call that needs it.
std::unique_ptr<Document> open_workbook(Package& package) { return std::make_unique<Workbook>(package); }

}  // namespace kw::docwright
