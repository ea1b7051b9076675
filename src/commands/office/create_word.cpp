// Markdown to Word: a flat conversion, one paragraph of one run per block.
#include <zip.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "commands/office/create.h"
#include "commands/office/create_markdown.h"
#include "common/unicode_text.h"

namespace kw::office {

namespace {

// XML text: what XML 1.0 can hold of it (xml_storable_text), markup
// characters escaped, so the package always opens.
void append_xml_text(std::string& out, std::string_view text) {
  // Going byte by byte is sound in UTF-8, since the four markup characters are ASCII and never
  // occur inside a longer sequence. "a<b" comes out as "a&lt;b".
  for (char ch : xml_storable_text(text)) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

struct Paragraph {
  std::string text;
  std::optional<int> heading;  // style "Heading<n>"
  // 240 is single spacing, so 360 means one and a half lines; without a value the paragraph has no
  // spacing element.
  std::optional<int> line;     // spacing in 1/240 line
};

// The order is fixed by the format: properties come before the run, and the style comes before the
// spacing. Without either value the properties element is left out.
std::string paragraph_xml(const Paragraph& p) {
  std::string out = "<w:p>";
  if (p.heading || p.line) {
    out += "<w:pPr>";
    if (p.heading) out += fmt::format("<w:pStyle w:val=\"Heading{}\"/>", *p.heading);
    if (p.line) out += fmt::format("<w:spacing w:line=\"{}\"/>", *p.line);
    out += "</w:pPr>";
  }
  // Without xml:space a reader may drop the leading and trailing spaces of the text.
  out += "<w:r><w:rPr><w:rFonts w:eastAsia=\"SimSun\"/></w:rPr><w:t xml:space=\"preserve\">";
  append_xml_text(out, p.text);
  out += "</w:t></w:r></w:p>";
  return out;
}

// The converter's state machine; each event rule is one member.
class WordConverter {
 public:
  void on(const MdItem& e) {
    switch (e.event) {
      case MdEvent::Text: buffer_ += e.text; return;
      case MdEvent::Start: return start(e);
      case MdEvent::End: return end(e);
    }
  }

  // Saves text that no End event has flushed, such as a code block at the end of the document. The
  // paragraphs are moved out, so this is for the end of the walk.
  std::vector<Paragraph> finish() {
    if (!trim_white_space(buffer_).empty()) flush();
    return std::move(paragraphs_);
  }

 private:
  enum class Kind { Plain, Heading, ListItem, TableCell };

  void start(const MdItem& e) {
    switch (e.block) {
      case MdBlock::Paragraph:
        if (!in_table_) kind_ = Kind::Plain;
        return;
      case MdBlock::Heading:
        // A code block sends text without a Start or End, so its text may still be waiting here;
        // it is stored before the heading's own text begins.
        flush();
        kind_ = Kind::Heading;
        level_ = e.heading_level;
        return;
      // One entry per open list, the innermost last. Popping at the list's end brings back the
      // outer list's kind for the items that follow it.
      case MdBlock::List: lists_.push_back(e.ordered); return;
      case MdBlock::Item:
        kind_ = Kind::ListItem;
        ordered_ = !lists_.empty() && lists_.back();
        buffer_.clear();
        return;
      case MdBlock::Table:
        rows_.clear();
        in_table_ = true;
        return;
      case MdBlock::TableHead:
      case MdBlock::TableRow: row_.clear(); return;
      case MdBlock::TableCell:
        buffer_.clear();
        kind_ = Kind::TableCell;
        return;
      case MdBlock::None: return;
    }
  }

  void end(const MdItem& e) {
    switch (e.block) {
      case MdBlock::Paragraph:
        if (!in_table_) flush();
        return;
      case MdBlock::Heading:
      case MdBlock::Item: flush(); return;
      case MdBlock::List:
        if (!lists_.empty()) lists_.pop_back();
        return;
      case MdBlock::TableHead:
      case MdBlock::TableRow:
        // The header row is kept like any other, so it becomes the table's first line.
        rows_.push_back(std::move(row_));
        row_.clear();
        return;
      case MdBlock::TableCell:
        row_.push_back(std::move(buffer_));
        buffer_.clear();
        return;
      case MdBlock::Table:
        // Rows go straight to the paragraphs, not through flush, so they carry neither style nor
        // spacing and a blank row is kept as well.
        for (const auto& row : rows_) paragraphs_.push_back({join_cells(row), std::nullopt, std::nullopt});
        rows_.clear();
        in_table_ = false;
        return;
      case MdBlock::None: return;
    }
  }

  // The separator stands only between cells: "a", "b", "c" give "a | b | c", and a single cell is
  // returned as it is.
  static std::string join_cells(const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? " | " : "") + cells[i];
    return out;
  }

  // flush_word_block
  void flush() {
    std::string text = std::move(buffer_);
    buffer_.clear();
    // A heading is kept even when empty, while other blank text is dropped. This early return
    // leaves kind_ as it was.
    if (kind_ != Kind::Heading && trim_white_space(text).empty()) return;
    switch (kind_) {
      case Kind::Heading: paragraphs_.push_back({std::move(text), level_, 360}); break;
      // 320 is one and a third lines, tighter than the 360 of the other kinds.
      case Kind::ListItem: paragraphs_.push_back({(ordered_ ? "1. " : "• ") + text, std::nullopt, 320}); break;
      case Kind::Plain:
      // kind_ stays TableCell after a table ends, so a code block that follows it can arrive here;
      // it is treated as plain text.
      case Kind::TableCell: paragraphs_.push_back({std::move(text), std::nullopt, 360}); break;
    }
    kind_ = Kind::Plain;
  }

  // Text since the last flush or clear. It is shared by blocks and table cells, so a cell must
  // hand it over and empty it before the next one starts.
  std::string buffer_;
  Kind kind_ = Kind::Plain;
  int level_ = 1;
  // Taken from the innermost list when an item starts, since flush runs later.
  bool ordered_ = false;
  bool in_table_ = false;
  std::vector<bool> lists_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> row_;
  std::vector<Paragraph> paragraphs_;
};

// The XML declaration has to be the very first thing in a part, so each part builder puts this in
// front.
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash: the builders append the last word, such as "styles", to complete the type.
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The xml default covers only generic XML, so the three Word parts each need an override. The part
// names here must match the entry names given to zip_parts, with a leading slash added.
std::string content_types() {
  return std::string(kXmlHead) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
         "<Override PartName=\"/word/settings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
         "</Types>";
}

// The way into the package: a reader finds the main document through this relationship, whose
// target is relative to the package root.
std::string package_rels() {
  return fmt::format("{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}officeDocument\" "
                     "Target=\"word/document.xml\"/></Relationships>",
                     kXmlHead, kRelNs, kRelType);
}

// These targets are relative to the word folder, where the document lies, so "styles.xml" means
// word/styles.xml.
std::string document_rels() {
  return fmt::format("{}<Relationships xmlns=\"{}\">"
                     "<Relationship Id=\"rId1\" Type=\"{}styles\" Target=\"styles.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"{}settings\" Target=\"settings.xml\"/>"
                     "</Relationships>",
                     kXmlHead, kRelNs, kRelType, kRelType);
}

// Normal and the six heading styles the paragraphs name.
std::string styles() {
  std::string out = fmt::format(
      "{}<w:styles xmlns:w=\"{}\"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault>"
      "</w:docDefaults><w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
      "<w:qFormat/></w:style>",
      kXmlHead, kWordNs);
  // Sizes are in half points, so Heading1 is 18 pt and Heading6 is 11 pt, the same as the default
  // text. There must be one entry for each level in the loop.
  constexpr int kSizes[] = {36, 32, 28, 26, 24, 22};
  for (int n = 1; n <= 6; ++n) {
    // Outline levels count from 0, hence n - 1: Heading1 has level 0 and Heading6 has level 5.
    out += fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{0}\"><w:name w:val=\"heading {0}\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/>"
        "<w:spacing w:before=\"240\" w:after=\"120\"/><w:outlineLvl w:val=\"{1}\"/></w:pPr>"
        "<w:rPr><w:b/><w:sz w:val=\"{2}\"/></w:rPr></w:style>",
        n, n - 1, kSizes[n - 1]);
  }
  return out + "</w:styles>";
}

std::string settings() {
  return fmt::format("{}<w:settings xmlns:w=\"{}\"><w:defaultTabStop w:val=\"720\"/></w:settings>", kXmlHead,
                     kWordNs);
}

std::string document(const std::vector<Paragraph>& paragraphs) {
  std::string out = fmt::format("{}<w:document xmlns:w=\"{}\"><w:body>", kXmlHead, kWordNs);
  for (const auto& p : paragraphs) out += paragraph_xml(p);
  // The section properties must be the last child of the body. Measures are in twentieths of a
  // point: 11906 by 16838 is A4 upright, 1440 is one inch and 1800 is one and a quarter.
  return out +
         "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1800\" "
         "w:bottom=\"1440\" w:left=\"1800\" w:header=\"851\" w:footer=\"992\" w:gutter=\"0\"/></w:sectPr>"
         "</w:body></w:document>";
}

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string zip_error_text(zip_error_t* e) { return zip_error_strerror(e); }

// Packs the parts into an in-memory ZIP archive.
Result<std::string, std::string> zip_parts(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return err(zip_error_text(&error));
  // On success the archive takes over a reference to the source; on failure the source is still
  // ours and the unique_ptr frees it.
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) return err(zip_error_text(&error));
  zip_source_keep(buffer.get());  // the archive's close must leave the bytes to us
  for (const auto& [name, data] : parts) {
    // The final 0 means the archive neither copies nor frees the data. It is read only in
    // zip_close, so the parts must stay alive and unchanged until then.
    zip_source_t* part = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!part || zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) < 0) {
      // Only a successful zip_file_add takes ownership of the part, so after a failure it has to
      // be freed here.
      if (part) zip_source_free(part);
      // The message belongs to the archive and must be copied before zip_discard destroys it.
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return err(text);
    }
  }
  // The archive is actually written here. A failed close leaves it open, so it still has to be
  // discarded.
  if (zip_close(archive) < 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return err(text);
  }
  // After the close the source holds the finished ZIP and is opened again to read it from the
  // start.
  if (zip_source_open(buffer.get()) < 0) return err(zip_error_text(zip_source_error(buffer.get())));
  std::string bytes;
  char chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(buffer.get(), chunk, sizeof chunk)) > 0;) bytes.append(chunk, n);
  zip_source_close(buffer.get());
  return bytes;
}

}  // namespace

Result<std::string, std::string> markdown_to_docx(std::string_view markdown) {
  WordConverter converter;
  // With strikethrough on, "~~x~~" yields the text "x" instead of keeping the tildes.
  walk_markdown(markdown, {.tables = true, .strikethrough = true, .tasklists = true},
                [&](const MdItem& e) { converter.on(e); });
  auto bytes = zip_parts({{"[Content_Types].xml", content_types()},
                          {"_rels/.rels", package_rels()},
                          {"word/_rels/document.xml.rels", document_rels()},
                          {"word/document.xml", document(converter.finish())},
                          {"word/styles.xml", styles()},
                          {"word/settings.xml", settings()}});
  if (!bytes) return err("生成 .docx 失败: " + bytes.error());
  return std::move(bytes).value();
}

}  // namespace kw::office
