// Word (.docx): body paragraphs and table-cell paragraphs, cut into
// sections at paragraphs whose style is "heading1".."heading6" (with or
// without a space, any case). Only text in direct runs of a paragraph is
// read: hyperlinks, tracked changes and content controls are not.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <array>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "ooxml_package.h"
#include "utf8.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kTitleChars = 80;
constexpr std::array<std::string_view, 2> kWordNamespaces{
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
};

DocParseError docx_error(std::string text) { return DocParseError::of(DocParseErrorKind::Docx, std::move(text)); }

// Qualified names of the main namespace as this document spells them.
class WordNames {
 public:
  explicit WordNames(const pugi::xml_node& root) {
    for (const auto& attr : root.attributes()) {
      std::string_view name = attr.name();
      bool is_word = std::find(kWordNamespaces.begin(), kWordNamespaces.end(), attr.value()) != kWordNamespaces.end();
      if (!is_word) continue;
      if (name == "xmlns") prefix_.clear();
      if (name.starts_with("xmlns:")) prefix_ = std::string(name.substr(6)) + ":";
    }
  }
  bool is(const pugi::xml_node& node, std::string_view local) const {
    std::string_view name = node.name();
    return name.size() == prefix_.size() + local.size() && name.starts_with(prefix_) && name.ends_with(local);
  }
  std::string q(std::string_view local) const { return prefix_ + std::string(local); }

 private:
  std::string prefix_ = "w:";
};

struct ParagraphText {
  std::string text;
  int level;
};

int heading_level_of_style(std::string_view style) {
  std::string lower;
  for (char c : style) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view rest = lower;
  if (!rest.starts_with("heading")) return 0;
  rest.remove_prefix(7);
  if (rest.starts_with(" ")) rest.remove_prefix(1);
  if (rest.size() != 1 || rest[0] < '1' || rest[0] > '6') return 0;
  return rest[0] - '0';
}

void append_run(std::string& out, const pugi::xml_node& run, const WordNames& w) {
  for (const auto& child : run.children()) {
    if (w.is(child, "t")) {
      out += child.text().get();
    } else if (w.is(child, "tab")) {
      out += '\t';
    } else if (w.is(child, "br") || w.is(child, "cr")) {
      out += ' ';
    }
  }
}

ParagraphText docx_paragraph_text(const pugi::xml_node& paragraph, const WordNames& w) {
  std::string text;
  for (const auto& child : paragraph.children()) {
    if (w.is(child, "r")) append_run(text, child, w);
  }
  auto style = paragraph.child(w.q("pPr").c_str()).child(w.q("pStyle").c_str());
  int level = style ? heading_level_of_style(style.attribute(w.q("val").c_str()).value()) : 0;
  return {to_valid_utf8(text), level};
}

struct Heading {
  std::string title;
  std::uint8_t level;
};

class BodyWalk {
 public:
  explicit BodyWalk(const WordNames& w) : w_(w) {}

  void paragraph(const pugi::xml_node& node) {
    ParagraphText p = docx_paragraph_text(node, w_);
    ++paragraph_count_;
    if (p.level != 0) {
      flush_section();
      current_ = Heading{std::string(trim_unicode(p.text)), static_cast<std::uint8_t>(p.level)};
    } else if (!p.text.empty()) {
      buffer_ += p.text;
      buffer_ += ' ';
    }
  }

  // Cell paragraphs are plain text whatever their style; a nested table
  // is not read.
  void table(const pugi::xml_node& node) {
    for (const auto& row : node.children()) {
      if (!w_.is(row, "tr")) continue;
      for (const auto& cell : row.children()) {
        if (!w_.is(cell, "tc")) continue;
        for (const auto& child : cell.children()) {
          if (!w_.is(child, "p")) continue;
          ParagraphText p = docx_paragraph_text(child, w_);
          ++paragraph_count_;
          if (!p.text.empty()) {
            buffer_ += p.text;
            buffer_ += ' ';
          }
        }
      }
    }
  }

  void flush_section() {
    if (current_) {
      sections_.push_back({current_->level, std::move(current_->title), normalize_whitespace(buffer_)});
      current_.reset();
    } else if (!buffer_.empty()) {
      sections_.push_back({0, std::nullopt, normalize_whitespace(buffer_)});
    }
    buffer_.clear();
  }

  std::vector<DocSection>& sections() { return sections_; }
  std::size_t paragraph_count() const { return paragraph_count_; }

 private:
  const WordNames& w_;
  std::vector<DocSection> sections_;
  std::size_t paragraph_count_ = 0;
  std::string buffer_;
  std::optional<Heading> current_;
};

struct CoreProperties {
  std::optional<std::string> title, creator, created, modified;
};

std::optional<std::string> non_empty_child_text(const pugi::xml_node& root, std::string_view local) {
  for (const auto& child : root.children()) {
    std::string_view name = child.name();
    auto colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != local) continue;
    std::string text = to_valid_utf8(std::string_view(child.text().get()));
    if (!text.empty()) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

CoreProperties read_core(const ZipArchive& archive) {
  std::string part = package_part(archive, "/core-properties", "docProps/core.xml");
  auto xml = archive.read(part);
  if (!xml) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata)) return {};
  pugi::xml_node root = doc.document_element();
  return {non_empty_child_text(root, "title"), non_empty_child_text(root, "creator"),
          non_empty_child_text(root, "created"), non_empty_child_text(root, "modified")};
}

std::optional<std::string> document_title(const CoreProperties& core, const std::vector<DocSection>& sections,
                                          const std::string& plain_text) {
  if (core.title) return core.title;
  for (const auto& section : sections) {
    if (section.level == 1) return section.title;
  }
  if (!plain_text.empty()) return std::string(first_chars(plain_text, kTitleChars));
  return std::nullopt;
}

kw::Result<std::string, std::string> read_main_part(const ZipArchive& archive, std::string& name) {
  name = package_part(archive, "/officeDocument", "word/document.xml");
  auto xml = archive.read(name);
  if (!xml) return kw::err(fmt::format("cannot read main part {}: {}", name, xml.error()));
  return xml;
}

ParseResult parse_package(std::string_view bytes) {
  auto archive = ZipArchive::open_bytes(bytes);
  if (!archive) return kw::err(docx_error(fmt::format("invalid zip archive: {}", archive.error())));
  std::string part_name;
  auto xml = read_main_part(*archive, part_name);
  if (!xml) return kw::err(docx_error(xml.error()));
  pugi::xml_document dom;
  pugi::xml_parse_result parsed = dom.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return kw::err(docx_error(fmt::format("{}: {} at offset {}", part_name, parsed.description(), parsed.offset)));
  }
  pugi::xml_node root = dom.document_element();
  WordNames w(root);
  if (!w.is(root, "document")) return kw::err(docx_error(fmt::format("{}: not a Word document", part_name)));

  BodyWalk walk(w);
  for (const auto& child : root.child(w.q("body").c_str()).children()) {
    if (w.is(child, "p")) {
      walk.paragraph(child);
    } else if (w.is(child, "tbl")) {
      walk.table(child);
    }
  }
  walk.flush_section();

  CoreProperties core = read_core(*archive);
  ParsedDocument doc;
  doc.mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  doc.kind = DocKind::Docx;
  doc.plain_text = normalize_whitespace(join_section_texts(walk.sections()));
  doc.title = document_title(core, walk.sections(), doc.plain_text);
  doc.sections = std::move(walk.sections());
  doc.metadata["paragraph_count"] = std::to_string(walk.paragraph_count());
  if (core.title) doc.metadata["docx_title"] = *core.title;
  if (core.creator) doc.metadata["author"] = *core.creator;
  if (core.created) doc.metadata["created"] = *core.created;
  if (core.modified) doc.metadata["modified"] = *core.modified;
  return doc;
}

}  // namespace

ParseResult parse_docx_bytes(std::string_view bytes) {
  return guarded(DocParseErrorKind::Docx, [&] { return parse_package(bytes); });
}

ParseResult parse_docx_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  return parse_docx_bytes(*bytes);
}

}  // namespace kw::docparse
