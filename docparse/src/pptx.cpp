// PowerPoint (.pptx): slides and their speaker notes are found by entry
// name alone (ppt/slides/slideN.xml, ppt/notesSlides/notesSlideN.xml), so
// slide order is the order of N; no relationship part is read.
//
// Failures of a slide end the parse; failures of notes or of the core
// properties only drop what they would have added.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"
#include "text_budget.h"
#include "utf8.h"
#include "xml_pull.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

// Decks over this limit still parse. Slides past the 200th in number order are left out, and
// fill_metadata records the truncation.
constexpr std::size_t kMaxSlides = 200;
// Counted in characters, not bytes, over a slide's text and its notes together, before whitespace
// is normalized.
constexpr std::size_t kMaxSlideChars = 5000;
constexpr std::string_view kSlidePrefix = "ppt/slides/slide";
constexpr std::string_view kNotesPrefix = "ppt/notesSlides/notesSlide";
constexpr std::string_view kCoreEntry = "docProps/core.xml";

// `number` is the N of the entry name and serves for sorting and pairing, while `index` is the
// entry's position in the archive and is what opens it. Numbers need not be unique: slide1.xml and
// slide01.xml both give 1.
struct NumberedEntry {
  std::uint64_t number;
  std::uint64_t index;
  std::string name;
};

// Both vectors are sorted by number once list_package returns. `core_index` stays empty when the
// archive has no core properties entry.
struct PackageListing {
  std::vector<NumberedEntry> slides;
  std::vector<NumberedEntry> notes;
  std::optional<std::uint64_t> core_index;
};

// An unset field can mean that the element was missing, that it was blank, or that the whole part
// failed to read.
struct CoreProperties {
  std::optional<std::string> title, creator, created, modified;
};

DocParseError pptx_error(std::string text) { return DocParseError::of(DocParseErrorKind::Pptx, std::move(text)); }

// N in prefix + N + ".xml": an optional "+" and decimal digits that fit
// in 64 bits.
std::optional<std::uint64_t> slide_number_of(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".xml";
  // The size test comes first so that prefix and suffix cannot overlap; without it the length
  // computed for `digits` could wrap around.
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PackageListing list_package(const ZipArchive& archive) {
  PackageListing listing;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.readable_entry_name(i);
    if (!name) continue;
    if (auto n = slide_number_of(*name, kSlidePrefix)) {
      // The name is moved from only in the branch that matched, so the tests further down the
      // chain still see it whole.
      listing.slides.push_back({*n, i, std::move(*name)});
    } else if (auto m = slide_number_of(*name, kNotesPrefix)) {
      listing.notes.push_back({*m, i, std::move(*name)});
    } else if (*name == kCoreEntry) {
      listing.core_index = i;
    }
  }
  auto by_number = [](const NumberedEntry& a, const NumberedEntry& b) { return a.number < b.number; };
  // Sorting by number puts slide2.xml before slide10.xml, which name order would not. Being
  // stable, it keeps entries with equal numbers in archive order.
  std::stable_sort(listing.slides.begin(), listing.slides.end(), by_number);
  std::stable_sort(listing.notes.begin(), listing.notes.end(), by_number);
  return listing;
}

// One part streamed as tags: it is inflated chunk by chunk and checked to
// be UTF-8 on the way, never held whole.
class PartReader {
 public:
  // The reader is handed out by pointer, so its members stay at one address while they are chained
  // to each other.
  static kw::Result<std::unique_ptr<PartReader>, std::string> open(const ZipArchive& archive, std::uint64_t index) {
    auto entry = archive.open_stream(index);
    if (!entry) return kw::err(std::move(entry).error());
    return std::unique_ptr<PartReader>(new PartReader(std::move(*entry)));
  }
  XmlPullReader& reader() { return reader_; }
  // Why reading the bytes failed (not their markup); empty when it did not.
  const std::string& read_failure() const { return checked_.failure(); }

 private:
  explicit PartReader(std::unique_ptr<ZipEntryStream> entry)
      : entry_(std::move(entry)), checked_(*entry_), reader_(checked_) {}

  // The order of these three members matters: each is built from the one before it, and
  // destruction runs in reverse, so the entry stream goes last.
  std::unique_ptr<ZipEntryStream> entry_;
  Utf8CheckedSource checked_;
  XmlPullReader reader_;
};

// Text past this many bytes surely holds more characters than a slide
// keeps, so it is not collected.
constexpr std::size_t kCollectedSlideBytes = 4 * (kMaxSlideChars + 1);

// Text of a slide or notes part: the runs (a:t), a space after each run
// and a line feed after each paragraph (a:p).
kw::Result<std::string, std::string> slide_xml_text(XmlPullReader& reader) {
  std::string out;
  bool in_run = false;
  for (;;) {
    auto event = reader.next();
    if (!event) return kw::err(fmt::format("xml parse: {}", event.error()));
    switch (*event) {
      case XmlEvent::Start:
        if (reader.name() == "a:t") in_run = true;
        break;
      case XmlEvent::End:
        if (reader.name() == "a:p") {
          // Separators are added even when the text limit is reached or a paragraph has no runs,
          // so an empty paragraph still yields a line feed.
          out += '\n';
        } else if (reader.name() == "a:t") {
          out += ' ';
          in_run = false;
        }
        break;
      case XmlEvent::Text:
        if (in_run) {
          auto text = xml_unescape(reader.text());
          if (!text) return kw::err(fmt::format("xml unescape: {}", text.error()));
          // A UTF-8 character takes at most 4 bytes, so 20004 collected bytes hold at least 5001
          // characters, enough for slide_text to see that the slide is too long. The last piece is
          // added whole and may overshoot. Reading goes on to the end, so broken markup later in
          // the part still fails it.
          if (out.size() < kCollectedSlideBytes) out += *text;
        }
        break;
      case XmlEvent::Eof: return out;
      default: break;
    }
  }
}

// The pointer leads into `core` and is valid only as long as that object. Names are compared with
// their namespace prefix as written.
std::optional<std::string>* core_slot(CoreProperties& core, std::string_view name) {
  if (name == "dc:title") return &core.title;
  if (name == "dc:creator") return &core.creator;
  if (name == "dcterms:created") return &core.created;
  if (name == "dcterms:modified") return &core.modified;
  return nullptr;
}

// Any error discards the properties already read, so the result is either from a complete pass or
// nothing.
std::optional<CoreProperties> parse_core(XmlPullReader& reader) {
  CoreProperties core;
  std::optional<std::string>* current = nullptr;
  for (;;) {
    auto event = reader.next();
    if (!event) return std::nullopt;
    if (*event == XmlEvent::Eof) return core;
    // A start tag with no slot clears `current`, so text inside an unknown child element is not
    // taken for its parent's value.
    if (*event == XmlEvent::Start) current = core_slot(core, reader.name());
    if (*event == XmlEvent::End) current = nullptr;
    if (*event == XmlEvent::Text && current) {
      auto text = xml_unescape(reader.text());
      if (!text) return std::nullopt;
      std::string_view trimmed = trim_unicode(*text);
      // Blank text leaves the slot as it was; a later text that is not blank replaces an earlier
      // one.
      if (!trimmed.empty()) *current = std::string(trimmed);
    }
  }
}

CoreProperties read_core(const ZipArchive& archive, std::optional<std::uint64_t> index) {
  if (!index) return {};
  auto part = PartReader::open(archive, *index);
  if (!part) return {};
  return parse_core((*part)->reader()).value_or(CoreProperties{});
}

// No notes entry, a part that will not open and a part that fails midway all give nullopt, so the
// slide goes on without notes.
std::optional<std::string> notes_text(const ZipArchive& archive, const NumberedEntry* notes) {
  if (!notes) return std::nullopt;
  auto part = PartReader::open(archive, notes->index);
  if (!part) return std::nullopt;
  auto text = slide_xml_text((*part)->reader());
  if (!text) return std::nullopt;
  return std::move(*text);
}

kw::Result<std::string, DocParseError> slide_text(const ZipArchive& archive, const NumberedEntry& slide,
                                                 const NumberedEntry* notes) {
  auto part = PartReader::open(archive, slide.index);
  if (!part) return kw::err(pptx_error(fmt::format("读取 {} 失败: {}", slide.name, part.error())));
  auto text = slide_xml_text((*part)->reader());
  // A failure of the bytes also reaches slide_xml_text as a reader error. Asking read_failure
  // first reports it as a failed read instead of bad markup.
  if (!text && !(*part)->read_failure().empty()) {
    return kw::err(pptx_error(fmt::format("读取 {} 失败: {}", slide.name, (*part)->read_failure())));
  }
  if (!text) return kw::err(pptx_error(fmt::format("解析 {}: {}", slide.name, text.error())));
  if (auto notes_part = notes_text(archive, notes); notes_part && !trim_unicode(*notes_part).empty()) {
    *text += "\n[备注]\n";
    *text += *notes_part;
  }
  // Notes are already appended here, so they share the slide's limit: 4990 characters of slide
  // text leave room for only the first few of the notes section.
  if (count_chars(*text) > kMaxSlideChars) {
    std::string cut(first_chars(*text, kMaxSlideChars));
    cut += kTextCutMarker;
    return normalize_whitespace(cut);
  }
  return normalize_whitespace(*text);
}

// `slide_count` is the number of slides found, not read: a deck of 250 gives "250", with
// `truncated` "true" and `max_slides` "200". `has_notes` tells only that a notes entry exists,
// even if it matches no slide or could not be read.
void fill_metadata(ParsedDocument& doc, const PackageListing& listing, const CoreProperties& core) {
  doc.metadata["slide_count"] = std::to_string(listing.slides.size());
  doc.metadata["has_notes"] = listing.notes.empty() ? "false" : "true";
  if (listing.slides.size() > kMaxSlides) {
    doc.metadata["truncated"] = "true";
    doc.metadata["max_slides"] = std::to_string(kMaxSlides);
  }
  if (core.creator) doc.metadata["creator"] = *core.creator;
  if (core.created) doc.metadata["created"] = *core.created;
  if (core.modified) doc.metadata["modified"] = *core.modified;
}

ParseResult read_pptx_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return kw::err(std::move(file).error());
  auto archive = ZipArchive::open_file(*file);
  if (!archive) return kw::err(pptx_error(fmt::format("打开 zip 容器失败: {}", archive.error())));

  PackageListing listing = list_package(*archive);
  CoreProperties core = read_core(*archive, listing.core_index);
  std::map<std::uint64_t, const NumberedEntry*> notes_by_number;
  // The map points into `listing.notes`, which must not change while the map is in use. When two
  // notes share a number, the one later in the archive wins.
  for (const auto& notes : listing.notes) notes_by_number[notes.number] = &notes;

  ParsedDocument doc;
  doc.mime = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  doc.kind = DocKind::Pptx;
  std::string document_text;
  std::size_t slides_to_read = std::min(listing.slides.size(), kMaxSlides);
  for (std::size_t i = 0; i < slides_to_read; ++i) {
    const NumberedEntry& slide = listing.slides[i];
    auto found = notes_by_number.find(slide.number);
    auto text = slide_text(*archive, slide, found == notes_by_number.end() ? nullptr : found->second);
    // One failed slide discards the text of those before it; no partial document is returned.
    if (!text) return kw::err(std::move(text).error());
    // The text is copied here before the section below takes it by move, so these steps cannot be
    // swapped.
    document_text += *text;
    document_text += ' ';
    // The label uses the number from the entry name, not the position: a deck with only slide1.xml
    // and slide3.xml labels its second section 3.
    doc.sections.push_back({0, fmt::format("第 {} 张幻灯片", slide.number), std::move(*text)});
  }
  doc.plain_text = normalize_whitespace(document_text);
  // The file name stands in when the core properties gave no title.
  doc.title = core.title ? core.title : file_stem_utf8(path);
  fill_metadata(doc, listing, core);
  return doc;
}

}  // namespace

ParseResult parse_pptx_file(const std::filesystem::path& path) {
  // The kind passed here is the same one that pptx_error puts on the errors raised while reading.
  return guarded(DocParseErrorKind::Pptx, [&] { return read_pptx_file(path); });
}

}  // namespace kw::docparse
