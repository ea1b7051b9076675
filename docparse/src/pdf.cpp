// PDF: the text of every page, in reading order, from poppler. Pages are
// told apart by form feeds in the extracted text.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <mutex>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"
#include "pdf_text.h"
#include "stop.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

// Poppler's reader interprets every operator of a page's content, and a
// small file can make it run hundreds of millions: a deflated page inflates
// a thousandfold, and a form, pattern or Type 3 glyph drawn many times runs
// its operators each time. Every operator executed (counted by poppler's
// per-operator profile, wherever it runs) and every glyph shown takes one
// unit of a budget that grows with the file's size; past it extraction
// stops and the file is refused. Text documents use 20-50 units per KiB.
constexpr std::uint64_t kBaseOperators = 1024 * 1024;
constexpr std::uint64_t kOperatorsPerKiB = 2048;
// Drawing a form or an image (`Do`) fetches and parses its object and
// resources each time: as much work as a few dozen plain operators.
constexpr std::uint64_t kDrawOperatorUnits = 32;

// Some of poppler's work is seen by no count: a form's resources are loaded
// again at each draw, and a resource dictionary of hundreds of fonts makes
// one `Do` cost milliseconds. The budget also ends when the reading thread
// has used more processor time than any document of the file's size needs
// (`PdfCpuAllowance`; text documents take well under 0.2 s per MiB).
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class OperatorBudget {
 public:
  OperatorBudget(std::size_t file_bytes, const PdfCpuAllowance& cpu)
      : left_(kBaseOperators + file_bytes / 1024 * kOperatorsPerKiB),
        cpu_deadline_(thread_cpu_seconds() + cpu.base_seconds +
                      cpu.seconds_per_mib * static_cast<double>(file_bytes) / (1024.0 * 1024.0)) {}

  // A parse whose caller lost interest (stop.h) ends here too, the same way
  // as a spent budget: poppler's frames must not be unwound by a throw.
  void take(std::uint64_t units) {
    if (units > left_ || stop_requested()) spent_ = true;
    else left_ -= units;
    // The clock is read every so often: reading it costs as much as a few
    // operators.
    if (++takes_ % 64 == 0 && thread_cpu_seconds() > cpu_deadline_) spent_ = true;
  }
  bool spent() const { return spent_; }

 private:
  std::uint64_t left_;
  double cpu_deadline_;
  std::uint64_t takes_ = 0;
  bool spent_ = false;
};

// The file's bytes as poppler's base stream: every stream poppler reads
// (page content, forms, fonts, the cross-reference table) is a piece of it.
// Once the budget is spent every piece reads as ended: each content stream
// being interpreted ends after what poppler has already inflated of it, and
// a form drawn after that reads as empty, however deeply forms nest and
// whether or not poppler asks its abort check there.
class BudgetedMemStream final : public BaseStream {
 public:
  BudgetedMemStream(const char* data, Goffset start, Goffset length, Object&& dict, OperatorBudget& budget)
      : BaseStream(std::move(dict), length), data_(data), start_(start), end_(start + length), pos_(start),
        budget_(budget) {}

  BaseStream* copy() override { return new BudgetedMemStream(data_, start_, end_ - start_, dict.copy(), budget_); }
  Stream* makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) override {
    budget_.take(0);
    start = std::clamp<Goffset>(start, 0, end_);
    Goffset available = end_ - start;
    return new BudgetedMemStream(data_, start, limited && length >= 0 && length < available ? length : available,
                                 std::move(dict), budget_);
  }
  StreamKind getKind() const override { return strWeird; }
  void reset() override { pos_ = start_; }
  void close() override {}
  int getChar() override { return readable() ? static_cast<unsigned char>(data_[pos_++]) : EOF; }
  int lookChar() override { return readable() ? static_cast<unsigned char>(data_[pos_]) : EOF; }
  Goffset getPos() override { return pos_; }
  void setPos(Goffset pos, int dir) override { pos_ = std::clamp(dir >= 0 ? pos : end_ - pos, start_, end_); }
  Goffset getStart() override { return start_; }
  void moveStart(Goffset delta) override {
    start_ = std::clamp(start_ + delta, start_, end_);
    length = end_ - start_;
    pos_ = start_;
  }
  int getUnfilteredChar() override { return getChar(); }
  void unfilteredReset() override { reset(); }

 private:
  bool readable() const { return pos_ < end_ && !budget_.spent(); }
  bool hasGetChars() override { return true; }
  int getChars(int count, unsigned char* buffer) override {
    if (count <= 0 || !readable()) return 0;
    auto n = static_cast<int>(std::min<Goffset>(count, end_ - pos_));
    std::memcpy(buffer, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }

  const char* data_;
  Goffset start_;
  Goffset end_;
  Goffset pos_;
  OperatorBudget& budget_;
};

void append_text(void* stream, const char* text, int length) {
  static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(length));
}

// Poppler's text extraction, charged to the budget. Poppler counts every
// operator it executes in the device's profile table; the table is emptied
// into the budget at each call poppler makes into the device and at each of
// its abort checks, so that no more than a few thousand operators run
// between two looks.
class BudgetedTextDevice final : public TextOutputDev {
 public:
  BudgetedTextDevice(std::string& text, OperatorBudget& budget)
      : TextOutputDev(append_text, &text, false, 0, false, false), budget_(budget) {
    startProfile();
  }

  // Moves the operators counted since the last call into the budget.
  void charge() {
    auto* counts = getProfileHash();
    if (counts == nullptr || counts->empty()) return;
    std::uint64_t operators = 0;
    for (const auto& [name, data] : *counts) {
      auto count = static_cast<std::uint64_t>(std::max(data.getCount(), 0));
      operators += name == "Do" ? count * kDrawOperatorUnits : count;
    }
    // A page of many distinct unknown operators grows the table: start a
    // small one then, so that emptying stays cheap.
    if (counts->bucket_count() > 256) std::unordered_map<std::string, ProfileData>().swap(*counts);
    else counts->clear();
    budget_.take(operators);
  }
  bool spent() const { return budget_.spent(); }

  void dump() override { TextOutputDev::dump(); charge(); }
  void saveState(GfxState* state) override { TextOutputDev::saveState(state); charge(); }
  void restoreState(GfxState* state) override { TextOutputDev::restoreState(state); charge(); }
  void updateAll(GfxState* state) override { TextOutputDev::updateAll(state); charge(); }
  void updateFont(GfxState* state) override { TextOutputDev::updateFont(state); charge(); }
  void beginString(GfxState* state, const GooString* s) override { TextOutputDev::beginString(state, s); charge(); }
  void endTextObject(GfxState* state) override { TextOutputDev::endTextObject(state); charge(); }
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode code, int bytes, const Unicode* u, int u_length) override {
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, u, u_length);
    budget_.take(1);
    charge();
  }
  bool beginType3Char(GfxState* state, double x, double y, double dx, double dy, CharCode code, const Unicode* u,
                      int u_length) override {
    charge();
    return TextOutputDev::beginType3Char(state, x, y, dx, dy, code, u, u_length);
  }
  void stroke(GfxState* state) override { TextOutputDev::stroke(state); charge(); }
  void fill(GfxState* state) override { TextOutputDev::fill(state); charge(); }
  void eoFill(GfxState* state) override { TextOutputDev::eoFill(state); charge(); }
  void clip(GfxState* state) override { TextOutputDev::clip(state); charge(); }
  void eoClip(GfxState* state) override { TextOutputDev::eoClip(state); charge(); }
  void beginMarkedContent(const char* name, Dict* properties) override {
    TextOutputDev::beginMarkedContent(name, properties);
    charge();
  }
  void endMarkedContent(GfxState* state) override { TextOutputDev::endMarkedContent(state); charge(); }

 private:
  OperatorBudget& budget_;
};

bool operator_budget_spent(void* data) {
  auto* device = static_cast<BudgetedTextDevice*>(data);
  device->charge();
  return device->spent();
}

std::string page_text(PDFDoc& document, int page, OperatorBudget& budget) {
  std::string raw;
  {
    BudgetedTextDevice device(raw, budget);
    document.displayPage(&device, page, 72, 72, 0, false, true, false, operator_budget_spent, &device);
    device.charge();
  }
  std::string text = to_valid_utf8(std::move(raw));
  // Poppler ends every page with a form feed; dropped here so that the
  // joined text separates pages instead of adding an empty last page.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  return text;
}

}  // namespace

kw::Result<std::string, std::string> extract_pdf_text(const std::string& bytes, const PdfCpuAllowance& cpu) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return kw::err("file is too large for the PDF reader");
  // Poppler writes its complaints about damaged files to standard error
  // unless a hook takes them; the hook is process-wide.
  GlobalParamsIniter poppler(ignore_poppler_message);
  // Poppler counts operators only where its profile switch is on; the
  // switch is process-wide and read when a page starts.
  globalParams->setProfileCommands(true);
  OperatorBudget budget(bytes.size(), cpu);
  PDFDoc document(
      new BudgetedMemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull), budget));
  if (!document.isOk()) {
    if (document.getErrorCode() == errEncrypted) return kw::err("document is encrypted");
    return kw::err("not a readable PDF document");
  }
  std::string text;
  int pages = document.getNumPages();
  for (int i = 0; i < pages; ++i) {
    if (i > 0) text += '\f';
    if (document.getPage(i + 1)) text += page_text(document, i + 1, budget);
    if (stop_requested()) return kw::err(std::string(kParseStoppedText));
    if (budget.spent()) return kw::err("page content has too many operators to read");
  }
  return text;
}

namespace {

std::vector<DocSection> page_sections(std::string_view text, std::size_t& page_count) {
  std::vector<DocSection> sections;
  page_count = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t feed = text.find('\f', pos);
    std::string_view page = text.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos);
    ++page_count;
    std::string normalized = normalize_whitespace(page);
    if (!normalized.empty()) sections.push_back({0, fmt::format("第 {} 页", page_count), std::move(normalized)});
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  return sections;
}

ParseResult read_pdf_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  auto text = extract_pdf_text(*bytes);
  if (!text) return kw::err(DocParseError::of(DocParseErrorKind::Pdf, std::move(text).error()));

  ParsedDocument doc;
  doc.mime = "application/pdf";
  doc.kind = DocKind::Pdf;
  doc.title = file_stem_utf8(path);
  std::size_t page_count = 0;
  doc.sections = page_sections(*text, page_count);
  doc.plain_text = normalize_whitespace(*text);
  doc.metadata["page_count"] = std::to_string(page_count);
  doc.metadata["raw_byte_size"] = std::to_string(bytes->size());
  if (doc.plain_text.empty()) doc.metadata["is_likely_scanned_or_empty"] = "true";
  doc.metadata["truncated_page_range"] = fmt::format("1-{}/{}", page_count, page_count);
  return doc;
}

}  // namespace

ParseResult parse_pdf_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Pdf, [&] { return read_pdf_file(path); });
}

}  // namespace kw::docparse
