// PDF: the text of every page, in reading order, from poppler. Pages are
// told apart by form feeds in the extracted text.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Parser.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <XRef.h>
#include <goo/GooString.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <optional>
#include <mutex>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"
#include "pdf_text.h"
#include "stop.h"
#include "text_budget.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

// Poppler's reader interprets every operator of a page's content, and a
// small file can make it run hundreds of millions: a deflated page inflates
// a thousandfold, and a form, pattern or Type 3 glyph drawn many times runs
// its operators each time. Reading is bounded by the work the document asks
// for, counted in units of about one plain operator's cost, against a
// budget that grows with the file's size; past it extraction stops and the
// text read until then is the document's, cut there. The counts depend on the document alone, never on a
// clock, so a busy machine reads the same documents as an idle one.
//   - every operator executed (counted by poppler's per-operator profile,
//     wherever it runs): one unit;
//   - drawing a form or an image (`Do`) fetches and parses its object and
//     resources each time: kDrawOperatorUnits;
//   - every byte of a shown string (a glyph or part of one): one unit; a
//     string longer than the budget left is cut there before it is shown;
//   - every object read from the file: kFetchUnits (a form whose resources
//     list hundreds of fonts reads them all again at each draw);
//   - every kInflatedBytesPerUnit bytes inflated from a stream, and no
//     stream inflates past kMaxStreamInflatedBytes (one string operand can
//     be most of a page that inflates to hundreds of megabytes);
//   - every kLexedBytesPerUnit inflated bytes read one at a time, as
//     poppler's lexer reads content (a string operand of megabytes costs
//     its lexing before any operator runs).
constexpr std::uint64_t kBaseUnits = 1024 * 1024;
constexpr std::uint64_t kUnitsPerKiB = 2048;
constexpr std::uint64_t kUnitsPerKiBPastFirstMiB = 3 * kUnitsPerKiB;
constexpr std::uint64_t kDrawOperatorUnits = 32;
constexpr std::uint64_t kFetchUnits = 32;
constexpr std::uint64_t kInflatedBytesPerUnit = 256;
constexpr std::uint64_t kMaxStreamInflatedBytes = 64u << 20;
constexpr std::uint64_t kLexedBytesPerUnit = 8;

// Units a file of this size may take: the rate holds for the first MiB,
// where the aim is two seconds at most for any file; past it a file gets
// three times the rate, so that a long manual of dense text (a thousand
// pages, 2 MB) keeps two thirds of its budget free.
std::uint64_t allowed_units(std::size_t file_bytes) {
  std::uint64_t kib = file_bytes / 1024;
  return kBaseUnits + std::min<std::uint64_t>(kib, 1024) * kUnitsPerKiB +
         (kib > 1024 ? kib - 1024 : 0) * kUnitsPerKiBPastFirstMiB;
}

class EncryptedStreams;

class WorkBudget {
 public:
  explicit WorkBudget(std::size_t file_bytes) : allowed_(allowed_units(file_bytes)) {}

  // A parse whose caller lost interest (stop.h) ends here too, the same way
  // as a spent budget: poppler's frames must not be unwound by a throw.
  void take(std::uint64_t units) {
    if (units > allowed_ - used_) {
      used_ = allowed_;
      spend();
    } else {
      used_ += units;
    }
    if (stop_requested()) spend();
  }
  // Takes what is left of `units` and tells how many it got.
  std::uint64_t take_up_to(std::uint64_t units) {
    std::uint64_t granted = std::min(units, allowed_ - used_);
    take(units);
    return granted;
  }
  void inflated(std::uint64_t bytes) {
    inflated_ += bytes;
    take((inflated_ - charged_inflated_) / kInflatedBytesPerUnit);
    charged_inflated_ = inflated_ - (inflated_ - charged_inflated_) % kInflatedBytesPerUnit;
  }
  void spend() { spent_ = true; }
  bool spent() const { return spent_; }
  PdfWork work() const { return {used_, allowed_, inflated_}; }

  // Streams are inflated by our own reader (CountedInflateStream) once the
  // document is open; in an encrypted document, those that EncryptedStreams
  // decrypts (poppler's decryption comes before its own inflater).
  bool inflate_here = false;
  EncryptedStreams* encrypted = nullptr;

 private:
  std::uint64_t allowed_;
  std::uint64_t used_ = 0;
  std::uint64_t inflated_ = 0;
  std::uint64_t charged_inflated_ = 0;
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
  BudgetedMemStream(const char* data, Goffset start, Goffset length, Object&& dict, WorkBudget& budget)
      : BaseStream(std::move(dict), length), data_(data), start_(start), end_(start + length), pos_(start),
        budget_(budget) {}

  BaseStream* copy() override { return new BudgetedMemStream(data_, start_, end_ - start_, dict.copy(), budget_); }
  Stream* makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) override;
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
  WorkBudget& budget_;
};

// A FlateDecode stream inflated here instead of by poppler, so that every
// byte that comes out is counted, and a stream that inflates past its cap
// ends there (poppler would hand a whole page over as one string operand,
// whatever its size). It holds the raw piece of the file it inflates, and
// in an encrypted document the decryption that reads that piece.
class CountedInflateStream final : public Stream {
 public:
  // Inflates the `size` bytes of `raw` at `data`.
  CountedInflateStream(BudgetedMemStream* raw, const char* data, std::size_t size, Object&& dict, WorkBudget& budget)
      : raw_(raw), data_(data), size_(size), dict_(std::move(dict)), budget_(budget) {
    start();
  }
  // Inflates what the stream in `decrypted` reads.
  CountedInflateStream(Object&& decrypted, Object&& dict, WorkBudget& budget)
      : decrypted_object_(std::move(decrypted)), decrypted_(decrypted_object_.getStream()), dict_(std::move(dict)),
        budget_(budget) {
    start();
  }
  ~CountedInflateStream() override {
    if (ready_) inflateEnd(&z_);
    delete raw_;
  }

  StreamKind getKind() const override { return strWeird; }
  void reset() override { restart(); }
  void close() override {}
  int getChar() override {
    if (++lexed_ % kLexedBytesPerUnit == 0) budget_.take(1);
    return next_ < end_ || fill() ? buffer_[next_++] : EOF;
  }
  int lookChar() override { return next_ < end_ || fill() ? buffer_[next_] : EOF; }
  int getUnfilteredChar() override { return undecoded()->getChar(); }
  void unfilteredReset() override { undecoded()->reset(); }
  Goffset getPos() override { return static_cast<Goffset>(handed_out_ - (end_ - next_)); }
  void setPos(Goffset, int) override {}
  bool isBinary(bool) const override { return true; }
  BaseStream* getBaseStream() override { return undecoded()->getBaseStream(); }
  Stream* getUndecodedStream() override { return undecoded(); }
  Dict* getDict() override { return dict_.getDict(); }
  Object* getDictObject() override { return &dict_; }

 private:
  Stream* undecoded() const { return decrypted_ ? decrypted_ : raw_; }
  void start() {
    ready_ = inflateInit2(&z_, 15 + 32) == Z_OK;  // a zlib stream, as the format has it
    restart();
  }
  bool hasGetChars() override { return true; }
  int getChars(int count, unsigned char* out) override {
    int done = 0;
    while (done < count && (next_ < end_ || fill())) {
      int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count - done), end_ - next_));
      std::memcpy(out + done, buffer_ + next_, static_cast<std::size_t>(n));
      next_ += static_cast<std::size_t>(n);
      done += n;
    }
    return done;
  }

  void restart() {
    next_ = end_ = 0;
    handed_out_ = 0;
    ended_ = !ready_ || inflateReset(&z_) != Z_OK;
    if (decrypted_) {
      decrypted_->reset();
      z_.next_in = nullptr;
      z_.avail_in = 0;
      return;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_));
    z_.avail_in = static_cast<uInt>(size_);
  }

  // More decrypted input for zlib; false when there is none.
  bool read_input() {
    if (!decrypted_) return false;
    int n = decrypted_->doGetChars(static_cast<int>(sizeof input_), input_);
    if (n <= 0) return false;
    z_.next_in = input_;
    z_.avail_in = static_cast<uInt>(n);
    return true;
  }

  // The next piece of the inflated stream into the buffer; false at its end.
  bool fill() {
    next_ = end_ = 0;
    while (end_ == 0 && !ended_ && !budget_.spent()) {
      if (z_.avail_in == 0) read_input();
      z_.next_out = buffer_;
      z_.avail_out = sizeof buffer_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      end_ = sizeof buffer_ - z_.avail_out;
      // A damaged or cut stream ends after what came out of it, as it
      // does in poppler's own reader.
      if (rc != Z_OK || (end_ == 0 && z_.avail_in == 0 && !read_input())) ended_ = true;
    }
    if (end_ == 0) return false;
    handed_out_ += end_;
    budget_.inflated(end_);
    if (handed_out_ > kMaxStreamInflatedBytes) budget_.spend();
    if (budget_.spent()) end_ = 0;
    return end_ > 0;
  }

  BudgetedMemStream* raw_ = nullptr;
  Object decrypted_object_;
  Stream* decrypted_ = nullptr;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  Object dict_;
  WorkBudget& budget_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
  unsigned char buffer_[16 * 1024];
  unsigned char input_[16 * 1024];
  std::size_t next_ = 0, end_ = 0;
  std::uint64_t handed_out_ = 0;
  std::uint64_t lexed_ = 0;
};

bool is_flate(const Object& filter) { return filter.isName("FlateDecode") || filter.isName("Fl"); }

// A filter's parameters ask for a predictor, which poppler applies inside
// its own inflater only.
bool has_predictor(const Object& parameters) {
  if (!parameters.isDict()) return false;
  Object predictor = parameters.dictLookup("Predictor");
  return predictor.isInt() && predictor.getInt() > 1;
}

// The items of an array after its first, or null when there are none.
Object rest_of(const Object& array, XRef* xref) {
  if (!array.isArray() || array.arrayGetLength() < 2) return Object(objNull);
  auto* rest = new Array(xref);
  for (int i = 1; i < array.arrayGetLength(); ++i) rest->add(array.arrayGetNF(i).copy());
  return Object(rest);
}

// The stream dictionary with its first filter taken off when that filter
// is FlateDecode without a predictor (which CountedInflateStream then
// undoes); none otherwise. A stream in an outside file (/F) is poppler's.
std::optional<Object> dictionary_after_inflating(const Object& dict) {
  if (!dict.isDict() || !dict.dictLookupNF("F").isNull() || !dict.dictLookupNF("FFilter").isNull()) return std::nullopt;
  Dict* d = dict.getDict();
  Object filter = d->lookup("Filter");
  Object parameters = d->lookup("DecodeParms");
  bool listed = filter.isArray() && filter.arrayGetLength() > 0;
  if (!(listed ? is_flate(filter.arrayGet(0)) : is_flate(filter))) return std::nullopt;
  Object first_parameters = parameters.isArray() && parameters.arrayGetLength() > 0 ? parameters.arrayGet(0)
                                                                                     : parameters.copy();
  if (has_predictor(first_parameters)) return std::nullopt;
  XRef* xref = d->getXRef();
  Object rest_filters = rest_of(filter, xref);
  Object rest_parameters = rest_of(parameters, xref);
  Dict* stripped = d->copy(xref);
  stripped->remove("Filter");
  stripped->remove("DecodeParms");
  if (!rest_filters.isNull()) stripped->add("Filter", std::move(rest_filters));
  if (!rest_parameters.isNull()) stripped->add("DecodeParms", std::move(rest_parameters));
  return Object(stripped);
}

// Encrypted documents. Poppler decrypts a stream and then inflates it
// with its own reader; so that the streams it would inflate come through
// CountedInflateStream instead, they are found before the pages are read
// (every object the cross-reference places in the file is parsed once, as
// poppler would parse it) and marked there as stored unencrypted, which
// has poppler hand their bytes over as they are: each is decrypted here,
// by poppler's own decryption with its object's key, then inflated and
// counted. Each keeps the dictionary the scan read, strings decrypted.
class EncryptedStreams {
 public:
  struct Found {
    Ref ref;
    Goffset offset;  // of the object in the file
    Object dict;
  };

  EncryptedStreams(XRef* xref, BaseStream* file, WorkBudget& budget) : xref_(xref) {
    xref->getEncryptionParameters(&key_, &algorithm_, &key_length_);
    for (int num = 0; num < xref->getNumObjects() && !budget.spent() && !stop_requested(); ++num) {
      XRefEntry* entry = xref->getEntry(num, false);
      if (!entry || entry->type != xrefEntryUncompressed || entry->getFlag(XRefEntry::Unencrypted)) continue;
      if (auto found = stream_at(xref, file, num, *entry)) {
        entry->setFlag(XRefEntry::Unencrypted, true);
        by_start_.emplace(found->first, std::move(found->second));
      }
    }
  }

  // The stream whose data starts at `start`, when it is one of those.
  const Found* at(Goffset start) const {
    auto it = by_start_.find(start);
    return it == by_start_.end() ? nullptr : &it->second;
  }
  // The stream's data decrypted, read through poppler's own decryption:
  // the object is parsed again as the scan parsed it, except that the
  // piece of the file handed to poppler for its data (`raw_piece`) carries
  // no filters. A null object when poppler reads it otherwise.
  Object decrypted(BaseStream* file, Goffset start, const Found& found) {
    // Poppler marks the object it is parsing, which is this one, and parses
    // nothing twice at once: the mark is lifted for this one parse.
    bool parsing = parsing_mark(found.ref, false);
    resolving_ = start;
    Parser parser(xref_, file->makeSubStream(found.offset, false, 0, Object(objNull)), true);
    Object number = parser.getObj();
    Object generation = parser.getObj();
    Object keyword = parser.getObj();
    Object object = keyword.isCmd("obj") ? parser.getObj(false, key_, algorithm_, key_length_, found.ref.num,
                                                         found.ref.gen)
                                         : Object(objNull);
    bool handed = resolving_ < 0;
    resolving_ = -1;
    parsing_mark(found.ref, parsing);
    if (!handed || !object.isStream() || object.getStream()->getBaseStream()->getStart() != start)
      return Object(objNull);
    return object;
  }
  // Sets poppler's mark on the entry of `ref` that it is being parsed and
  // tells what it was.
  bool parsing_mark(const Ref& ref, bool value) {
    XRefEntry* entry = xref_->getEntry(ref.num, false);
    if (!entry) return false;
    bool was = entry->getFlag(XRefEntry::Parsing);
    entry->setFlag(XRefEntry::Parsing, value);
    return was;
  }
  // Whether the data starting at `start` is to be handed over unfiltered,
  // for decrypted(); true once.
  bool raw_piece(Goffset start) {
    if (resolving_ < 0 || start != resolving_) return false;
    resolving_ = -1;
    return true;
  }
  bool resolving() const { return resolving_ >= 0; }

 private:
  // Object `num` when it is a stream that CountedInflateStream would read,
  // with the start of its data.
  std::optional<std::pair<Goffset, Found>> stream_at(XRef* xref, BaseStream* file, int num,
                                                     const XRefEntry& entry) const {
    Parser parser(xref, file->makeSubStream(entry.offset, false, 0, Object(objNull)), true);
    Object number = parser.getObj();
    Object generation = parser.getObj();
    Object keyword = parser.getObj();
    if (!number.isInt() || number.getInt() != num || !generation.isInt() || generation.getInt() != entry.gen ||
        !keyword.isCmd("obj"))
      return std::nullopt;
    Object object = parser.getObj(false, key_, algorithm_, key_length_, num, entry.gen);
    if (!object.isStream()) return std::nullopt;
    Object dict = object.getStream()->getDictObject()->copy();
    // Cross-reference streams are never encrypted.
    if (dict.dictLookup("Type").isName("XRef") || !dictionary_after_inflating(dict)) return std::nullopt;
    Goffset start = object.getStream()->getBaseStream()->getStart();
    return std::make_pair(start, Found{Ref{num, entry.gen}, entry.offset, std::move(dict)});
  }

  XRef* xref_;
  unsigned char* key_ = nullptr;
  CryptAlgorithm algorithm_ = cryptRC4;
  int key_length_ = 0;
  std::unordered_map<Goffset, Found> by_start_;
  Goffset resolving_ = -1;
};

// Objects packed in an object stream are served from poppler's copy of
// that stream and never read through the file's stream: the entries of a
// stream's resources (a form's, read again at each draw) that are packed
// are counted here as the reads they stand for.
std::uint64_t packed_resource_reads(const Object& dict) {
  if (!dict.isDict()) return 0;
  XRef* xref = dict.getDict()->getXRef();
  const Object& resources_entry = dict.dictLookupNF("Resources");
  if (!xref || resources_entry.isNull()) return 0;
  auto packed = [xref](const Object& entry) {
    if (!entry.isRef()) return false;
    XRefEntry* found = xref->getEntry(entry.getRefNum(), false);
    return found && found->type == xrefEntryCompressed;
  };
  std::uint64_t reads = packed(resources_entry) ? 1 : 0;
  Object resources = resources_entry.fetch(xref);
  if (!resources.isDict()) return reads;
  for (const char* kind : {"Font", "XObject", "ExtGState", "ColorSpace", "Pattern", "Shading", "Properties"}) {
    const Object& group_entry = resources.dictLookupNF(kind);
    if (packed(group_entry)) ++reads;
    Object group = group_entry.fetch(xref);
    if (!group.isDict()) continue;
    for (int i = 0; i < group.dictGetLength(); ++i) reads += packed(group.dictGetValNF(i)) ? 1 : 0;
  }
  return reads;
}

// The stream dictionary without its filters.
Object without_filters(const Object& dict) {
  if (!dict.isDict()) return dict.copy();
  Dict* bare = dict.getDict()->copy(dict.getDict()->getXRef());
  bare->remove("Filter");
  bare->remove("DecodeParms");
  return Object(bare);
}

Stream* BudgetedMemStream::makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) {
  start = std::clamp<Goffset>(start, 0, end_);
  Goffset available = end_ - start;
  Goffset size = limited && length >= 0 && length < available ? length : available;
  EncryptedStreams* encrypted = budget_.encrypted;
  if (encrypted && dict.isDict() && encrypted->raw_piece(start))
    return new BudgetedMemStream(data_, start, size, without_filters(dict), budget_);
  budget_.take(kFetchUnits * (1 + packed_resource_reads(dict)));
  const EncryptedStreams::Found* found =
      encrypted && dict.isDict() && !encrypted->resolving() ? encrypted->at(start) : nullptr;
  if (found) {
    // Inflated here once decrypted; poppler itself reads the entry as
    // stored unencrypted.
    Object decrypted = encrypted->decrypted(this, start, *found);
    std::optional<Object> inflated_dict = dictionary_after_inflating(found->dict);
    if (decrypted.isStream() && inflated_dict)
      return new CountedInflateStream(std::move(decrypted), std::move(*inflated_dict), budget_);
  }
  std::optional<Object> inflated_dict;
  if (budget_.inflate_here && !encrypted) inflated_dict = dictionary_after_inflating(dict);
  auto* piece = new BudgetedMemStream(data_, start, size, std::move(dict), budget_);
  if (!inflated_dict) return piece;
  return new CountedInflateStream(piece, data_ + start, static_cast<std::size_t>(size), std::move(*inflated_dict),
                                  budget_);
}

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
  BudgetedTextDevice(std::string& text, WorkBudget& budget)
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
  // Poppler reads the string's length after this call: a string longer
  // than the budget left is cut to it here (the string is the operand
  // poppler parsed for this one operator, no one else's).
  void beginString(GfxState* state, const GooString* s) override {
    charge();
    auto length = static_cast<std::uint64_t>(s->getLength());
    std::uint64_t shown = budget_.take_up_to(length);
    if (shown < length) const_cast<GooString*>(s)->del(static_cast<int>(shown), static_cast<int>(length - shown));
    TextOutputDev::beginString(state, s);
  }
  void endTextObject(GfxState* state) override { TextOutputDev::endTextObject(state); charge(); }
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                CharCode code, int bytes, const Unicode* u, int u_length) override {
    TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, u, u_length);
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
  WorkBudget& budget_;
};

bool operator_budget_spent(void* data) {
  auto* device = static_cast<BudgetedTextDevice*>(data);
  device->charge();
  return device->spent();
}

std::string page_text(PDFDoc& document, int page, WorkBudget& budget) {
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

kw::Result<std::string, std::string> extract_pdf_text(const std::string& bytes, PdfWork* work) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return kw::err("file is too large for the PDF reader");
  // Poppler writes its complaints about damaged files to standard error
  // unless a hook takes them; the hook is process-wide.
  GlobalParamsIniter poppler(ignore_poppler_message);
  // Poppler counts operators only where its profile switch is on; the
  // switch is process-wide and read when a page starts.
  globalParams->setProfileCommands(true);
  WorkBudget budget(bytes.size());
  auto* file = new BudgetedMemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull), budget);
  PDFDoc document(file);
  if (!document.isOk()) {
    if (document.getErrorCode() == errEncrypted) return kw::err("document is encrypted");
    return kw::err("not a readable PDF document");
  }
  std::optional<EncryptedStreams> encrypted;
  if (document.isEncrypted()) {
    encrypted.emplace(document.getXRef(), file, budget);
    budget.encrypted = &*encrypted;
  }
  budget.inflate_here = true;
  std::string text;
  int pages = document.getNumPages();
  int read = 0;
  for (; read < pages && !budget.spent() && !stop_requested(); ++read) {
    if (read > 0) text += '\f';
    if (document.getPage(read + 1)) text += page_text(document, read + 1, budget);
  }
  if (work) {
    *work = budget.work();
    work->cut = budget.spent();
    work->pages = pages;
  }
  if (stop_requested()) return kw::err(std::string(kParseStoppedText));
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
  PdfWork work;
  auto text = extract_pdf_text(*bytes, &work);
  if (!text) return kw::err(DocParseError::of(DocParseErrorKind::Pdf, std::move(text).error()));
  // Cut by the budget: the text read ends with the marker, like any
  // document's text cut by its bound.
  if (work.cut) *text += kTextCutMarker;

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
  doc.metadata["truncated_page_range"] = fmt::format("1-{}/{}", page_count, work.cut ? work.pages : page_count);
  if (work.cut) doc.metadata["truncated"] = "true";
  return doc;
}

}  // namespace

ParseResult parse_pdf_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Pdf, [&] { return read_pdf_file(path); });
}

}  // namespace kw::docparse
