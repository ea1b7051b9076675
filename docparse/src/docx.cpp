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
#include "text_budget.h"
#include "utf8.h"
#include "xml_pull.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

// Used only when neither the core properties nor a level 1 heading supplies a title.
constexpr std::size_t kTitleChars = 80;
constexpr std::uint64_t kMaxCorePropertiesBytes = 1 << 20;
// A prefix bound to either URI is accepted, so both spellings of the format are read alike.
constexpr std::array<std::string_view, 2> kWordNamespaces{
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
};

DocParseError docx_error(std::string text) { return DocParseError::of(DocParseErrorKind::Docx, std::move(text)); }

// Qualified names of the main namespace as this document spells them.
class WordNames {
 public:
  // Only namespace declarations are decoded: the root may carry millions
  // of other attributes.
  explicit WordNames(std::string_view root_attributes) {
    for_each_xml_attribute(root_attributes, [&](std::string_view name, std::string_view raw) {
      if (name != "xmlns" && !name.starts_with("xmlns:")) return false;
      std::string value = xml_attribute_value(raw);
      if (std::find(kWordNamespaces.begin(), kWordNamespaces.end(), value) == kWordNamespaces.end()) return false;
      // A default declaration gives an empty prefix, so paragraphs match as plain "p". For
      // "xmlns:x", substr(6) drops "xmlns:" and the prefix becomes "x:".
      prefix_ = name == "xmlns" ? std::string() : std::string(name.substr(6)) + ":";
      return false;
    });
  }
  bool is(std::string_view name, std::string_view local) const {
    // The length test makes prefix and local part fill the name exactly. With prefix "w:", "w:p"
    // has 2 + 1 = 3 characters and matches "p"; "w:pPr" has 5 and does not. No string is built for
    // the comparison.
    return name.size() == prefix_.size() + local.size() && name.starts_with(prefix_) && name.ends_with(local);
  }
  std::string q(std::string_view local) const { return prefix_ + std::string(local); }

 private:
  // Stays in force when the root declares neither namespace.
  std::string prefix_ = "w:";
};

struct ParagraphText {
  std::string text;
  // 0 for body text, 1 to 6 for a heading.
  int level;
  bool past_cut = false;  // began after the document's text budget ran out
};

// Gives the heading level of a style, or 0 for any other style. "Heading 2" is lowered, loses the
// 7 characters of "heading" and one space, and leaves "2", so level 2. "heading10" leaves two
// characters and gives 0.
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

struct Heading {
  std::string title;
  std::uint8_t level;
};

// Builds sections from paragraphs in document order. A heading closes the section before it and
// opens the next, and other text gathers in buffer_ until a flush. The caller must therefore flush
// once more after the last paragraph.
class BodyWalk {
 public:
  // Past the text budget paragraphs are only counted: a heading there
  // would open an empty section, and millions of those are as large as
  // the text that was cut.
  void paragraph(ParagraphText p) {
    // Counted before any test, so empty paragraphs are included.
    ++paragraph_count_;
    if (p.past_cut) return;
    if (p.level != 0) {
      // Must come before current_ is replaced, or the text gathered so far would be filed under
      // the new heading.
      flush_section();
      current_ = Heading{std::string(trim_unicode(p.text)), static_cast<std::uint8_t>(p.level)};
    } else if (!p.text.empty()) {
      buffer_ += p.text;
      // Keeps the last word of this paragraph apart from the first word of the next.
      buffer_ += ' ';
    }
  }

  // Cell paragraphs are plain text whatever their style.
  void cell_paragraph(ParagraphText p) {
    p.level = 0;
    paragraph(std::move(p));
  }

  // Stores the open section. A heading yields one even when no text followed it; text before the
  // first heading becomes a level 0 section without a title. With neither, nothing is added, so a
  // repeated call does no harm.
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
  std::vector<DocSection> sections_;
  std::size_t paragraph_count_ = 0;
  std::string buffer_;
  std::optional<Heading> current_;
};

// The main part read as a stream of tags, so that neither its size nor
// its number of elements turns into memory: the body's paragraphs and the
// paragraphs of its tables' cells (a nested table is not read).
class DocumentReader {
 public:
  DocumentReader(ZipEntryStream& stream, TextBudget& budget) : reader_(stream), budget_(budget) {}

  // Checks the root element, then descends through nested children() calls: document, body, then
  // paragraphs and tables. The walk receives paragraphs as they are read, so it may already hold
  // some when an error is returned.
  kw::Status run(BodyWalk& walk) {
    auto root = next_element();
    if (!root) return kw::err(std::move(root).error());
    if (!*root) return kw::err(std::string("not a Word document"));
    // The prefix has to be learned from the root before any name is tested.
    w_ = WordNames(reader_.attributes());
    if (!w_.is(reader_.name(), "document")) return kw::err(std::string("not a Word document"));
    // An empty element has no End event, so children() must not be called for it.
    if (**root == XmlEvent::Empty) return {};
    bool body_seen = false;
    return children([&](bool empty) -> kw::Status {
      // Only the first body is read; everything else under the root is skipped.
      if (body_seen || !w_.is(reader_.name(), "body")) return skip(empty);
      body_seen = true;
      if (empty) return {};
      return children([&](bool empty) -> kw::Status {
        if (w_.is(reader_.name(), "p")) return paragraph(empty, [&](ParagraphText p) { walk.paragraph(std::move(p)); });
        if (w_.is(reader_.name(), "tbl") && !empty) return table(walk);
        return skip(empty);
      });
    });
  }

 private:
  // The first element's event; none for a part without elements.
  kw::Result<std::optional<XmlEvent>, std::string> next_element() {
    for (;;) {
      auto event = reader_.next();
      if (!event) return kw::err(std::move(event).error());
      if (*event == XmlEvent::Eof) return std::optional<XmlEvent>();
      if (*event == XmlEvent::Start || *event == XmlEvent::Empty) return std::optional<XmlEvent>(*event);
    }
  }

  // Calls on_child(empty) at each child element of the element just
  // opened; on_child consumes the child (skip when not wanted). `on_text`
  // receives the element's own text and CDATA.
  template <class OnChild, class OnText>
  kw::Status children(OnChild&& on_child, OnText&& on_text) {
    for (;;) {
      auto event = reader_.next();
      if (!event) return kw::err(std::move(event).error());
      switch (*event) {
        case XmlEvent::Start:
        case XmlEvent::Empty:
          // The callback must consume the child up to its End. Otherwise that End would be taken
          // below for the end of this element, and the rest would be read at the wrong depth.
          if (auto status = on_child(*event == XmlEvent::Empty); !status) return status;
          break;
        // The flag tells whether entities still need decoding: true for text, false for CDATA,
        // which is literal.
        case XmlEvent::Text: on_text(reader_.text(), true); break;
        case XmlEvent::CData: on_text(reader_.text(), false); break;
        case XmlEvent::End: return {};
        // The input ended inside an open element, so a part that breaks off is an error, not a
        // shorter document.
        case XmlEvent::Eof: return kw::err(std::string("unexpected end of input"));
        default: break;
      }
    }
  }
  template <class OnChild>
  kw::Status children(OnChild&& on_child) {
    return children(std::forward<OnChild>(on_child), [](std::string_view, bool) {});
  }

  // Consumes an element with all its descendants. For an empty one it must return at once: reading
  // on would swallow the following siblings and take the parent's End as its own.
  kw::Status skip(bool empty) {
    if (empty) return {};
    return children([&](bool child_empty) { return skip(child_empty); });
  }

  template <class Done>
  kw::Status paragraph(bool empty, Done&& done) {
    // The cut state is taken before any text is read, so the paragraph in which the budget runs
    // out still counts as inside it.
    ParagraphText p{std::string(), 0, budget_.cut()};
    if (empty) {
      // Reported too, so that it is counted.
      done(std::move(p));
      return {};
    }
    bool properties_seen = false;
    {
      auto status = children([&](bool child_empty) -> kw::Status {
        std::string_view name = reader_.name();
        if (w_.is(name, "r")) return child_empty ? kw::Status{} : run(p.text);
        if (w_.is(name, "pPr") && !properties_seen) {
          properties_seen = true;
          return paragraph_properties(child_empty, p.level);
        }
        return skip(child_empty);
      });
      if (!status) return status;
    }
    // Done after the runs are joined, so a multi-byte character divided between two pieces is
    // judged whole.
    p.text = to_valid_utf8(std::move(p.text));
    done(std::move(p));
    return {};
  }

  kw::Status paragraph_properties(bool empty, int& level) {
    if (empty) return {};
    bool style_seen = false;
    return children([&](bool child_empty) -> kw::Status {
      // Only the first pStyle decides the level. Without a val attribute the style is "", which
      // gives level 0.
      if (!style_seen && w_.is(reader_.name(), "pStyle")) {
        style_seen = true;
        level = heading_level_of_style(xml_attribute(reader_.attributes(), w_.q("val")).value_or(""));
      }
      return skip(child_empty);
    });
  }

  kw::Status run(std::string& out) {
    return children([&](bool empty) -> kw::Status {
      std::string_view name = reader_.name();
      if (w_.is(name, "t")) return empty ? kw::Status{} : run_text(out);
      // A tab or break adds its character here and still goes on to skip(), which consumes the
      // element if it has content.
      if (w_.is(name, "tab")) budget_.append(out, '\t');
      if (w_.is(name, "br") || w_.is(name, "cr")) budget_.append(out, ' ');
      return skip(empty);
    });
  }

  kw::Status run_text(std::string& out) {
    return children([&](bool empty) { return skip(empty); },
                    [&](std::string_view text, bool escaped) {
                      // After the cut, text is dropped before it is unescaped, so the rest of the
                      // document costs no decoding.
                      if (budget_.cut()) return;
                      if (!escaped || text.find('&') == std::string_view::npos) {
                        budget_.append(out, text);
                      } else if (auto value = xml_unescape(text)) {
                        budget_.append(out, *value);
                      } else {
                        // Text that cannot be unescaped is kept as written instead of being lost
                        // or failing the parse.
                        budget_.append(out, text);
                      }
                    });
  }

  // Goes through rows, cells and cell paragraphs, one children() call for each level. Whatever is
  // not expected at a level, such as row or cell properties, is skipped there.
  kw::Status table(BodyWalk& walk) {
    return children([&](bool row_empty) -> kw::Status {
      if (!w_.is(reader_.name(), "tr") || row_empty) return skip(row_empty);
      return children([&](bool cell_empty) -> kw::Status {
        if (!w_.is(reader_.name(), "tc") || cell_empty) return skip(cell_empty);
        return children([&](bool empty) -> kw::Status {
          if (!w_.is(reader_.name(), "p")) return skip(empty);
          return paragraph(empty, [&](ParagraphText p) { walk.cell_paragraph(std::move(p)); });
        });
      });
    });
  }

  XmlPullReader reader_;
  // Held by reference: the caller asks it after the run whether text was cut, and it must outlive
  // this reader.
  TextBudget& budget_;
  WordNames w_{std::string_view()};
};

struct CoreProperties {
  std::optional<std::string> title, creator, created, modified;
};

// Compares local names only, so "dc:title" and "title" both match "title". The first match
// decides: if its text is empty the result is none, even if a later child has text.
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

// Metadata is optional: a missing part, a failed read or malformed XML gives empty properties, and
// the document is still parsed.
CoreProperties read_core(const ZipArchive& archive) {
  std::string part = package_part(archive, "/core-properties", "docProps/core.xml");
  auto index = archive.locate(part);
  if (!index) return {};
  // Read as a tree, so its size is bounded; a larger one is no metadata.
  auto xml = archive.read(*index, kMaxCorePropertiesBytes);
  if (!xml) return {};
  pugi::xml_document doc;
  // By default pugixml drops text made only of whitespace; parse_ws_pcdata keeps it.
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata)) return {};
  pugi::xml_node root = doc.document_element();
  return {non_empty_child_text(root, "title"), non_empty_child_text(root, "creator"),
          non_empty_child_text(root, "created"), non_empty_child_text(root, "modified")};
}

// Tries the core title, then the first level 1 section, then the first 80 characters of the text.
// An empty document with none of these has no title.
std::optional<std::string> document_title(const CoreProperties& core, const std::vector<DocSection>& sections,
                                          const std::string& plain_text) {
  if (core.title) return core.title;
  for (const auto& section : sections) {
    if (section.level == 1) return section.title;
  }
  if (!plain_text.empty()) return std::string(first_chars(plain_text, kTitleChars));
  return std::nullopt;
}

ParseResult parse_package(std::string_view bytes) {
  auto archive = ZipArchive::open_bytes(bytes);
  if (!archive) return kw::err(docx_error(fmt::format("invalid zip archive: {}", archive.error())));
  std::string part_name = package_part(*archive, "/officeDocument", "word/document.xml");
  auto stream = archive->open_stream(part_name);
  if (!stream) return kw::err(docx_error(fmt::format("cannot read main part {}: {}", part_name, stream.error())));
  BodyWalk walk;
  TextBudget budget;
  if (auto status = DocumentReader(**stream, budget).run(walk); !status) {
    return kw::err(docx_error(fmt::format("{}: {}", part_name, status.error())));
  }
  // No heading follows the last section to close it, so its text would be missing without this
  // call.
  walk.flush_section();

  CoreProperties core = read_core(*archive);
  ParsedDocument doc;
  doc.mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  doc.kind = DocKind::Docx;
  doc.plain_text = normalize_whitespace(join_section_texts(walk.sections()));
  doc.title = document_title(core, walk.sections(), doc.plain_text);
  // Moved only now, because the plain text and the title above are both derived from the sections.
  doc.sections = std::move(walk.sections());
  doc.metadata["paragraph_count"] = std::to_string(walk.paragraph_count());
  // Stored apart from doc.title, which may come from a heading or the text instead.
  if (core.title) doc.metadata["docx_title"] = *core.title;
  if (core.creator) doc.metadata["author"] = *core.creator;
  if (core.created) doc.metadata["created"] = *core.created;
  if (core.modified) doc.metadata["modified"] = *core.modified;
  if (budget.cut()) doc.metadata["truncated"] = "true";
  return doc;
}

}  // namespace

ParseResult parse_docx_bytes(std::string_view bytes) {
  return guarded(DocParseErrorKind::Docx, [&] { return parse_package(bytes); });
}

ParseResult parse_docx_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  // A read failure keeps its own error kind; only the parsing below runs under the Docx kind.
  if (!bytes) return kw::err(std::move(bytes).error());
  return parse_docx_bytes(*bytes);
}

}  // namespace kw::docparse
