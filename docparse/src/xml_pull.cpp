/*
 * Reads XML as events over a window of text, either a whole text or the part of a byte source held
 * so far. next() has scan() read one token at pos_; when the window cuts the token, the step is
 * More, and next() calls fill() and scans again. This works because the scanners leave pos_ alone
 * until a token is complete. Events carry views into the window, so a fill invalidates them, while
 * the names of open elements are kept apart to check end tags.
 */
#include "xml_pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "utf8.h"

namespace kw::docparse {
namespace {

bool starts_with_at(std::string_view text, std::size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// Takes what follows '#': "x41" is read in base 16 and "65" in base 10, both giving 'A'.
std::optional<char32_t> character_reference(std::string_view body) {
  int base = 10;
  if (!body.empty() && (body[0] == 'x')) {
    base = 16;
    body.remove_prefix(1);
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
  // from_chars stops at the first byte that is no digit, so "12a" leaves `end` short and is
  // refused. A number too large for 32 bits shows in `ec`.
  if (body.empty() || ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

kw::Result<char32_t, std::string> entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "apos") return U'\'';
  if (name == "quot") return U'"';
  if (!name.empty() && name[0] == '#') {
    if (auto cp = character_reference(name.substr(1))) return *cp;
    return kw::err(fmt::format("invalid character reference &{};", name));
  }
  return kw::err(fmt::format("unrecognized entity &{};", name));
}

}  // namespace

// The quote state starts clear, so `pos` must lie outside a quoted value. In ` a="x>y">` from 0,
// the '>' at 5 is quoted and the answer is 8.
std::size_t tag_end(std::string_view xml, std::size_t pos) {
  char quote = 0;
  for (; pos < xml.size(); ++pos) {
    char c = xml[pos];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return pos;
    }
  }
  return std::string_view::npos;
}

std::string XmlPullReader::error(std::string_view what) const {
  return fmt::format("{} at byte {}", what, consumed_ + pos_);
}

// Call it with pos_ still at the token's start: after More, next() scans again from there. Once
// the input has ended it is a failure.
XmlPullReader::Step XmlPullReader::unterminated(std::string_view what) {
  if (more_input()) return more();
  return fail(error(what));
}

// Drops what has been read, appends the next chunk of the source. A token
// not yet complete is scanned again from its start after the fill, so the
// fill reads at least as much as the buffer already holds: a long token is
// then scanned a bounded number of times over, not once per chunk.
bool XmlPullReader::fill() {
  if (!more_input()) return false;
  constexpr std::size_t kChunk = 1 << 20;
  buffer_.erase(0, pos_);
  consumed_ += pos_;
  pos_ = 0;
  // With 3 MiB still unread the fill asks for 3 MiB more, with 10 KiB for 1 MiB.
  std::size_t want = std::max(kChunk, buffer_.size()), got = 0;
  while (got < want) {
    auto n = steps_.append(*source_, buffer_);
    // An error also marks the input exhausted, which ends further fills. next() reports the text
    // before it scans again, even when bytes came ahead of the error in this fill.
    if (!n) source_error_ = std::move(n).error();
    if (!n || *n == 0) {
      exhausted_ = true;
      break;
    }
    got += *n;
  }
  xml_ = buffer_;
  return got > 0;
}

// The loop ends because More is returned just while more_input() holds: a fill either adds bytes
// or marks the input exhausted, and then scan() has to give an event or a failure.
kw::Result<XmlEvent, std::string> XmlPullReader::next() {
  for (;;) {
    if (pos_ >= xml_.size()) fill();
    if (!source_error_.empty()) return kw::err(source_error_);
    std::size_t start = pos_;
    Step step = scan();
    if (step.kind == Step::Kind::Failed) return kw::err(std::move(failure_));
    bool found = step.kind == Step::Kind::Event;
    if (found && (step.event == XmlEvent::Text || pos_ - start <= kMaxXmlMarkupBytes)) return step.event;
    // Either a complete token is too long or an unfinished one already holds more than the bound.
    // Going back to `start` makes the error name the first byte of the markup.
    if (found || xml_.size() - pos_ > kMaxXmlMarkupBytes) {
      pos_ = start;
      return kw::err(error(fmt::format("markup longer than {} bytes", kMaxXmlMarkupBytes)));
    }
    fill();
  }
}

// With consumed_ 100 and pos_ 50, `from` 120 gives 30 bytes from index 20 of the window. 90 has
// been dropped and 151 is not read yet, so both give nullopt.
std::optional<std::string_view> XmlPullReader::read_since(std::uint64_t from) const {
  if (from < consumed_ || from > offset()) return std::nullopt;
  return xml_.substr(static_cast<std::size_t>(from - consumed_), static_cast<std::size_t>(offset() - from));
}

std::size_t XmlPullReader::skip_copies(std::string_view unit) {
  // An empty unit would match without moving pos_ and loop forever.
  if (unit.empty()) return 0;
  std::size_t copies = 0;
  for (;;) {
    // pos_ moves without a scan, so the stack of open elements stays as it is; a unit that left an
    // element open would break the check of later end tags.
    while (xml_.size() - pos_ >= unit.size() && xml_.compare(pos_, unit.size(), unit) == 0) {
      pos_ += unit.size();
      ++copies;
    }
    // A copy cut by the end of the window may go on in the next chunk.
    bool cut = xml_.size() - pos_ < unit.size() && unit.starts_with(xml_.substr(pos_));
    // A window used up exactly leaves an empty rest, which counts as cut too. One fill may not
    // complete the copy, so the loop tests again.
    if (!cut || !more_input() || !fill()) return copies;
  }
}

namespace {

// Where a piece of an unfinished text run may end: 0 while the run is
// short enough to wait for its end.
std::size_t text_piece_end(std::string_view pending) {
  constexpr std::size_t kPiece = 1 << 20;
  if (pending.size() < kPiece) return 0;
  constexpr std::size_t kLongestReference = 64;
  std::size_t end = pending.size();
  std::size_t amp = pending.find('&', end - kLongestReference);
  if (amp != std::string_view::npos && pending.find(';', amp) == std::string_view::npos) end = amp;
  // Back to the start of the last character, whose bytes may not all be here.
  std::size_t start = end;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(pending[start - 1]) & 0xC0) == 0x80) --start;
  // The last multi-byte character is left to the next piece even when complete: a piece ending in
  // C3 A9 is cut two bytes earlier. After an ASCII byte nothing is cut.
  if (start > 0 && static_cast<unsigned char>(pending[start - 1]) >= 0xC0) return start - 1;
  return end;
}

}  // namespace

XmlPullReader::Step XmlPullReader::scan() {
  // next() has tried to fill before this, so an empty rest means the end of the input.
  if (pos_ >= xml_.size()) {
    if (!open_ends_.empty()) {
      return fail(error(fmt::format("unexpected end of input, <{}> is not closed", innermost_open())));
    }
    return event(XmlEvent::Eof);
  }
  if (xml_[pos_] != '<') {
    std::size_t lt = xml_.find('<', pos_);
    if (lt == std::string_view::npos) {
      if (more_input()) {
        // A long run of text comes in pieces, so that the buffer holds a
        // chunk or two of it, not the whole run. A piece ends before a
        // reference and between two UTF-8 characters, so each piece reads
        // alone as the run would.
        std::size_t cut = text_piece_end(xml_.substr(pos_));
        if (cut == 0) return more();
        lt = pos_ + cut;
        text_ = xml_.substr(pos_, cut);
        pos_ = lt;
        return event(XmlEvent::Text);
      }
      lt = xml_.size();
    }
    text_ = xml_.substr(pos_, lt - pos_);
    pos_ = lt;
    return event(XmlEvent::Text);
  }
  // The longest opening to tell apart is "<![CDATA[".
  if (xml_.size() - pos_ < 9 && more_input()) return more();
  return markup();
}

XmlPullReader::Step XmlPullReader::markup() {
  // Tags by far outnumber the rest: decide on the second byte first.
  char second = pos_ + 1 < xml_.size() ? xml_[pos_ + 1] : '\0';
  if (second == '/') return end_tag();
  if (second == '?') {
    // The space after "<?xml" tells the declaration from instructions such as "<?xml-stylesheet".
    bool declaration = starts_with_at(xml_, pos_, "<?xml") && pos_ + 5 < xml_.size() && is_xml_space(xml_[pos_ + 5]);
    return special("<?", "?>", declaration ? XmlEvent::Declaration : XmlEvent::Instruction);
  }
  if (second != '!') return start_tag();
  if (starts_with_at(xml_, pos_, "<!--")) return special("<!--", "-->", XmlEvent::Comment);
  if (starts_with_at(xml_, pos_, "<![CDATA[")) return special("<![CDATA[", "]]>", XmlEvent::CData);
  if (starts_with_at(xml_, pos_, "<!DOCTYPE")) return doctype();
  return fail(error("unknown markup <!"));
}

XmlPullReader::Step XmlPullReader::special(std::string_view open, std::string_view close, XmlEvent kind) {
  // Searching past the opening keeps "<!-->" from closing with its own dashes. For "<!--a-->" at
  // 0, `end` is 5, the text is "a" and pos_ becomes 8.
  std::size_t end = xml_.find(close, pos_ + open.size());
  if (end == std::string_view::npos) return unterminated(fmt::format("unterminated {}", open));
  text_ = xml_.substr(pos_ + open.size(), end - pos_ - open.size());
  pos_ = end + close.size();
  return event(kind);
}

// A '>' within brackets or quotes belongs to the content, so the first one outside both ends the
// token. Depth and quote are local, as a rescan counts from the start again.
XmlPullReader::Step XmlPullReader::doctype() {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = pos_ + 9; i < xml_.size(); ++i) {
    char c = xml_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      pos_ = i + 1;
      return event(XmlEvent::DocType);
    }
  }
  return unterminated("unterminated <!DOCTYPE");
}

// open_ends_ must not be empty. With <a><bc> open, open_names_ is "abc" and open_ends_ is {1, 3},
// so begin is 1 and the name "bc".
std::string_view XmlPullReader::innermost_open() const {
  std::size_t begin = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
  return std::string_view(open_names_).substr(begin, open_ends_.back() - begin);
}

void XmlPullReader::close_innermost() {
  open_ends_.pop_back();
  open_names_.resize(open_ends_.empty() ? 0 : open_ends_.back());
}

XmlPullReader::Step XmlPullReader::end_tag() {
  // Most end tags are the innermost open name and '>'.
  if (!open_ends_.empty()) {
    std::string_view expected = innermost_open();
    std::size_t gt = pos_ + 2 + expected.size();
    if (gt < xml_.size() && xml_[gt] == '>' && xml_.compare(pos_ + 2, expected.size(), expected) == 0) {
      // The view is taken from the window, not from `expected`, whose bytes close_innermost() cuts
      // off.
      name_ = xml_.substr(pos_ + 2, expected.size());
      local_name_ = strip_prefix(name_);
      close_innermost();
      pos_ = gt + 1;
      return event(XmlEvent::End);
    }
  }
  // Reached for a space before '>', a wrong name, a tag cut by the window or no open element. No
  // quoted values are expected here, so a plain search for '>' does.
  std::size_t gt = xml_.find('>', pos_);
  if (gt == std::string_view::npos) return unterminated("unterminated end tag");
  std::string_view inner = xml_.substr(pos_ + 2, gt - pos_ - 2);
  while (!inner.empty() && is_xml_space(inner.back())) inner.remove_suffix(1);
  if (open_ends_.empty()) return fail(error(fmt::format("unexpected end tag </{}>", inner)));
  if (inner != innermost_open()) {
    return fail(error(fmt::format("expected </{}>, found </{}>", innermost_open(), inner)));
  }
  close_innermost();
  name_ = inner;
  local_name_ = strip_prefix(inner);
  pos_ = gt + 1;
  return event(XmlEvent::End);
}

namespace {

// What a byte of a start tag's name is: most are part of it.
enum class NameByte : std::uint8_t { Name, End, Invalid, Other };

// The array starts out as zeros, which is NameByte::Name, so Name has to stay the first
// enumerator. Bytes from 0x80 up keep that kind, which lets UTF-8 names pass.
constexpr std::array<NameByte, 256> name_bytes() {
  std::array<NameByte, 256> kinds{};
  for (char c : std::string_view(" \t\n\r>")) kinds[static_cast<unsigned char>(c)] = NameByte::End;
  for (char c : std::string_view("<&\"'=")) kinds[static_cast<unsigned char>(c)] = NameByte::Invalid;
  for (char c : std::string_view("/:")) kinds[static_cast<unsigned char>(c)] = NameByte::Other;
  return kinds;
}

constexpr std::array<NameByte, 256> kNameBytes = name_bytes();

}  // namespace

XmlPullReader::Step XmlPullReader::start_tag() {
  // The name first: most tags end right after it, without attributes to
  // scan for quoted '>'.
  std::size_t name_end = pos_ + 1, local_start = pos_ + 1;
  for (; name_end < xml_.size(); ++name_end) {
    char c = xml_[name_end];
    NameByte kind = kNameBytes[static_cast<unsigned char>(c)];
    if (kind == NameByte::Name) continue;
    // A '/' ends the name when '>' comes right after it, else it stays part of the name. As the
    // last byte of the window it does not end the name either, and the tag is scanned again after
    // a fill.
    if (kind == NameByte::End || (c == '/' && name_end + 1 < xml_.size() && xml_[name_end + 1] == '>')) break;
    if (kind == NameByte::Invalid) return fail(error("invalid tag name"));
    if (c == ':' && local_start == pos_ + 1) local_start = name_end + 1;
  }
  std::size_t gt = name_end;
  if (gt < xml_.size() && xml_[gt] == '/') ++gt;
  if (gt >= xml_.size() || xml_[gt] != '>') gt = tag_end(xml_, name_end);
  if (gt == std::string_view::npos) return unterminated("unterminated start tag");
  if (name_end == pos_ + 1) return fail(error("invalid tag name"));
  bool empty = xml_[gt - 1] == '/';
  if (!empty && open_ends_.size() >= kMaxXmlNesting) {
    return fail(error(fmt::format("elements nested deeper than {}", kMaxXmlNesting)));
  }
  name_ = xml_.substr(pos_ + 1, name_end - pos_ - 1);
  local_name_ = xml_.substr(local_start, name_end - local_start);
  // For `<a b="1"/>` at 0, name_end is 2 and gt is 9, so six bytes are kept, ` b="1"`, without the
  // '/'.
  attributes_ = xml_.substr(name_end, gt - name_end - (empty && gt > name_end ? 1 : 0));
  pos_ = gt + 1;
  if (empty) return event(XmlEvent::Empty);
  open_names_.append(name_);
  open_ends_.push_back(open_names_.size());
  return event(XmlEvent::Start);
}

// One pass, whose output is not read again: "&amp;lt;" gives "&lt;", not '<'. A reference is
// longer than the UTF-8 it stands for, so raw.size() is enough to reserve.
kw::Result<std::string, std::string> xml_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return kw::err(std::string("unterminated reference"));
    auto cp = entity(raw.substr(amp + 1, semi - amp - 1));
    if (!cp) return kw::err(std::move(cp).error());
    append_utf8(out, *cp);
    pos = semi + 1;
  }
  return out;
}

std::string xml_attribute_value(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  auto value = xml_unescape(raw);
  // One malformed reference keeps the whole value raw: "&lt;&x;" comes back as it is, with "&lt;"
  // not replaced.
  return value ? std::move(*value) : std::string(raw);
}

namespace {

// Returning true from the visitor stops the walk, so the first match wins when a name occurs
// twice. An empty value gives an empty string, a missing attribute nullopt.
template <class Match>
std::optional<std::string> find_attribute(std::string_view attrs, Match matches) {
  std::optional<std::string> found;
  for_each_xml_attribute(attrs, [&](std::string_view name, std::string_view raw) {
    if (!matches(name)) return false;
    found = xml_attribute_value(raw);
    return true;
  });
  return found;
}

}  // namespace

std::optional<std::string> xml_attribute(std::string_view attributes, std::string_view qname) {
  return find_attribute(attributes, [&](std::string_view name) { return name == qname; });
}

std::optional<std::string> xml_attribute_local(std::string_view attributes, std::string_view local) {
  return find_attribute(attributes, [&](std::string_view name) { return strip_prefix(name) == local; });
}

}  // namespace kw::docparse
