/*
 * Parses JSON text into Value trees by recursive descent and reports refusals with a line and
 * column. parse_value skips white space, peeks one byte and picks the method for it; arrays and
 * objects call back into parse_value for what they hold. The methods share the cursor i_ and the
 * depth count kept by enter() and leave(). Errors take their position from the cursor as it
 * stands, so eating a byte before or after building the error changes the column. The free
 * functions at the end scan text that need not be well formed.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "json/writer.h"

namespace kw::json {

std::string ReadError::text() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

void TextReader::position_at(size_t end, size_t& line, size_t& column) const {
  line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < end && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  column = end - line_start;
}

ReadError TextReader::error(std::string message) const {
  ReadError e{std::move(message)};
  e.has_position = true;
  position_at(i_, e.line, e.column);
  return e;
}

ReadError TextReader::peek_error(std::string message) const {
  ReadError e{std::move(message)};
  e.has_position = true;
  // At the end of the text there is no peeked byte to count, so the position equals the one
  // error() gives.
  position_at(i_ < s_.size() ? i_ + 1 : i_, e.line, e.column);
  return e;
}

std::optional<char> TextReader::peek_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++i_;
  }
  return std::nullopt;
}

ReadResult<bool> TextReader::enter() {
  // The count starts at 128 and is lowered before the test: the 127th nested container leaves 1
  // and passes, the next reaches 0. Callers enter before eating the bracket, so peek_error counts
  // it.
  if (--remaining_depth_ == 0) return err(peek_error("recursion limit exceeded"));
  return true;
}

ReadResult<bool> TextReader::finish() {
  if (peek_ws()) return err(peek_error("trailing characters"));
  return true;
}

ReadResult<bool> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return err(error("EOF while parsing a value"));
    // The byte is consumed before it is compared, so the column of a mismatch includes it.
    char c = s_[i_++];
    if (c != expected) return err(error("expected ident"));
  }
  return true;
}

ReadResult<uint32_t> TextReader::parse_hex4() {
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) return err(error("EOF while parsing a string"));
    char c = s_[i_++];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return err(error("invalid escape"));
    n = n * 16 + static_cast<uint32_t>(d);
  }
  return n;
}

namespace {
// Rough decimal exponent of a number text: positive means large, else tiny.
// Only consulted when the value is out of the double range.
int64_t decimal_magnitude(std::string_view text) {
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    bool neg = !rest.empty() && rest[0] == '-';
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    // Capped at each step, so an exponent with very many digits cannot overflow the integer.
    for (char c : rest) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  if (!int_part.empty() && int_part[0] == '-') int_part.remove_prefix(1);
  size_t first_nonzero = int_part.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) return exp + static_cast<int64_t>(int_part.size() - first_nonzero);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  size_t lead = frac.find_first_not_of('0');
  // With no non-zero integer digit, the zeros after the point lower the result: 0.001e-400 gives
  // -400 - 2 = -402.
  return exp - static_cast<int64_t>(lead == std::string_view::npos ? frac.size() : lead);
}

}  // namespace

ReadResult<std::string> TextReader::parse_string_body() {
  std::string out;
  while (true) {
    // Bytes that need no decoding are appended as one run, which ends at a quote, a backslash, a
    // control byte, the end of the text or a refused byte.
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) {
      if (static_cast<unsigned char>(s_[i_]) < 0x80) {
        ++i_;
        continue;
      }
      // A well-formed multi-byte sequence is stepped over whole; on a length of zero one byte is
      // consumed, so that the column counts the byte where the fault begins.
      size_t n = text::utf8_sequence_length(s_, i_);
      if (n == 0) {
        ++i_;
        return err(error("invalid unicode code point"));
      }
      i_ += n;
    }
    out.append(s_.substr(start, i_ - start));
    if (i_ >= s_.size()) return err(error("EOF while parsing a string"));
    char c = s_[i_++];
    if (c == '"') return out;
    if (c != '\\') return err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (i_ >= s_.size()) return err(error("EOF while parsing a string"));
    char esc = s_[i_++];
    switch (esc) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto n = parse_hex4();
        if (!n) return err(n.error());
        uint32_t cp = *n;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= s_.size()) return err(error("EOF while parsing a string"));
          if (s_[i_] != '\\') return err(peek_error("lone leading surrogate in hex escape"));
          ++i_;
          if (i_ >= s_.size()) return err(error("EOF while parsing a string"));
          if (s_[i_] != 'u') return err(peek_error("unexpected end of hex escape"));
          ++i_;
          auto n2 = parse_hex4();
          if (!n2) return err(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default: return err(error("invalid escape"));
    }
  }
}

// Needs a byte left at the cursor, since the first one is read without a bounds check. The grammar
// is checked by hand before conversion because std::from_chars accepts forms that JSON refuses,
// such as 01 or a point with no digit after it.
ReadResult<Value> TextReader::parse_number() {
  size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  auto is_digit = [&](size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  // A digit was required at i_: either the text ended or a stray byte came.
  auto bad_digit = [&] {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    ++i_;
    return error("invalid number");
  };
  if (i_ >= s_.size()) return err(error("EOF while parsing a value"));
  if (!is_digit(i_)) {
    ++i_;
    return err(error("invalid number"));
  }
  if (s_[i_] == '0') {
    ++i_;
    if (is_digit(i_)) return err(peek_error("invalid number"));
  } else {
    while (is_digit(i_)) ++i_;
  }
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (!is_digit(i_)) return err(bad_digit());
    while (is_digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!is_digit(i_)) return err(bad_digit());
    while (is_digit(i_)) ++i_;
  }
  std::string_view text = s_.substr(start, i_ - start);
  if (!is_float) {
    // The magnitude is read unsigned because that of -9223372036854775808 does not fit a signed
    // 64-bit integer. Integers too wide for both forms fall through and become doubles, as
    // 18446744073709551616 does.
    std::string_view digits = negative ? text.substr(1) : text;
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec == std::errc()) {
      if (!negative) return Value(mag);
      // Unsigned subtraction wraps: a magnitude of 5 gives 2^64 - 5, which converts to -5, and
      // 2^63 gives the lowest int64_t.
      if (mag <= uint64_t{1} << 63) return Value(static_cast<int64_t>(0 - mag));
    }
  }
  double d = 0;
  // from_chars reports overflow and underflow with the same code, so the text decides which it
  // was: 1e400 has magnitude 401 and is refused, 1e-400 has -399 and becomes a zero that keeps its
  // sign.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is refused.
    if (decimal_magnitude(text) > 0) return err(error("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (std::isinf(d)) {
    return err(error("number out of range"));
  }
  return Value(d);
}

namespace {
// Arrays shorter than this stay one Value per element.
constexpr size_t kMinByteRun = 64;
}  // namespace

// Scans with a copy of the cursor and stores it back on success, so parse_value can read a
// declined element from its first byte. White space is not skipped here; parse_array's peek_ws
// calls have done that.
std::optional<uint8_t> TextReader::take_byte() {
  size_t k = i_;
  unsigned n = 0;
  size_t digits = 0;
  while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9' && digits < 4) {
    n = n * 10 + static_cast<unsigned>(s_[k] - '0');
    ++k;
    ++digits;
  }
  // Anything unusual (a leading zero, a fraction, an exponent, a sign, a
  // large value) is left to parse_value and its refusals.
  if (digits == 0 || digits > 3 || n > 255 || (digits > 1 && s_[i_] == '0')) return std::nullopt;
  // The digits may be the start of a longer number: in 12.5 the scan stops at the point, and
  // taking 12 would split the value.
  if (k < s_.size() && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E')) return std::nullopt;
  i_ = k;
  return static_cast<uint8_t>(n);
}

ReadResult<Value> TextReader::parse_array() {
  auto depth = enter();
  if (!depth) return err(depth.error());
  eat();
  Array items;
  auto c = peek_ws();
  if (c == ']') {
    eat();
    leave();
    return Value(std::move(items));
  }
  // Integers 0..255 are gathered as bytes (a file sent as bytes holds
  // millions) until the first other element.
  std::vector<uint8_t> bytes;
  bool gathering = true;
  while (true) {
    if (gathering) {
      if (auto b = take_byte()) {
        bytes.push_back(*b);
      } else {
        // This switch happens at most once per array. The gathered bytes become ordinary elements,
        // and the current element, which take_byte did not consume, is read just below: in [1, 2,
        // "x"] two Values are made before the string is parsed.
        gathering = false;
        items.reserve(bytes.size() + 1);
        for (uint8_t x : bytes) items.emplace_back(int64_t{x});
        bytes = {};
      }
    }
    if (!gathering) {
      auto item = parse_value();
      if (!item) return err(item.error());
      items.push_back(std::move(*item));
    }
    c = peek_ws();
    if (!c) return err(error("EOF while parsing a list"));
    if (*c == ']') {
      eat();
      leave();
      if (gathering) {
        if (bytes.size() >= kMinByteRun) return Value::from_bytes(std::move(bytes));
        for (uint8_t x : bytes) items.emplace_back(int64_t{x});
      }
      return Value(std::move(items));
    }
    if (*c != ',') return err(peek_error("expected `,` or `]`"));
    eat();
    // Tested here because parse_value would report this bracket as "expected value". If the text
    // ends after the comma, the next round reports the end.
    if (peek_ws() == ']') return err(peek_error("trailing comma"));
  }
}

ReadResult<std::string> TextReader::parse_key_and_colon() {
  auto c = peek_ws();
  if (!c) return err(error("EOF while parsing an object"));
  if (*c != '"') return err(peek_error("key must be a string"));
  eat();
  auto key = parse_string_body();
  if (!key) return err(key.error());
  c = peek_ws();
  if (!c) return err(error("EOF while parsing an object"));
  if (*c != ':') return err(peek_error("expected `:`"));
  eat();
  return key;
}

ReadResult<Value> TextReader::parse_object() {
  auto depth = enter();
  if (!depth) return err(depth.error());
  eat();
  Object obj;
  auto c = peek_ws();
  if (c == '}') {
    eat();
    leave();
    return Value(std::move(obj));
  }
  while (true) {
    auto key = parse_key_and_colon();
    if (!key) return err(key.error());
    auto value = parse_value();
    if (!value) {
      ReadError fault = std::move(value).error();
      // The innermost object sets its key first and the outer ones leave it alone: in
      // {"a":{"b":x}} the fault carries b. A fault in a key or its colon returns above without
      // naming that member.
      if (fault.key.empty()) fault.key = std::move(*key);
      return err(std::move(fault));
    }
    // The lookup must come before set(), which adds the key and takes the string by move.
    // {"a":1,"a":2} ends as a = 2 with a noted once.
    if (obj.find(*key)) obj.note_repeated(*key);
    obj.set(std::move(*key), std::move(*value));
    c = peek_ws();
    if (!c) return err(error("EOF while parsing an object"));
    if (*c == '}') {
      eat();
      leave();
      return Value(std::move(obj));
    }
    if (*c != ',') return err(peek_error("expected `,` or `}`"));
    eat();
    if (peek_ws() == '}') return err(peek_error("trailing comma"));
  }
}

ReadResult<Value> TextReader::parse_value() {
  auto c = peek_ws();
  if (!c) return err(error("EOF while parsing a value"));
  switch (*c) {
    case 'n': {
      eat();
      auto s = parse_ident("ull");
      if (!s) return err(s.error());
      return Value();
    }
    case 't': {
      eat();
      auto s = parse_ident("rue");
      if (!s) return err(s.error());
      return Value(true);
    }
    case 'f': {
      eat();
      auto s = parse_ident("alse");
      if (!s) return err(s.error());
      return Value(false);
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return err(s.error());
      return Value(std::move(*s));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      return err(peek_error("expected value"));
  }
}

// The outer loop reads a scalar or opens a container; the inner loop then closes brackets or takes
// a comma. In [[1],2] the 1 ends a value, ] pops one level, the comma leads to 2, and the last ]
// empties the stack and ends the walk. Scalars go through parse_value, so their faults are refused
// as in a full parse.
ReadResult<bool> TextReader::skip_value() {
  std::vector<char> open;  // the closing bracket of each enclosing value
  while (true) {
    auto c = peek_ws();
    if (!c) return err(error("EOF while parsing a value"));
    bool value_done = true;
    if (*c == '[' || *c == '{') {
      // remaining_depth_ stays unchanged during the walk, so the open brackets are subtracted from
      // it. With 128 left and 127 open the difference is 1, and another bracket is refused, as
      // enter() would do.
      if (skipped_ == SkippedNesting::Counted && remaining_depth_ - static_cast<int>(open.size()) <= 1) {
        return err(peek_error("recursion limit exceeded"));
      }
      char close = *c == '[' ? ']' : '}';
      eat();
      // An empty container is complete at once and is not pushed. For a non-empty object the first
      // key is read here, so that the outer loop starts at a value.
      if (peek_ws() == close) {
        eat();
      } else {
        open.push_back(close);
        value_done = false;
        if (close == '}') {
          auto k = parse_key_and_colon();
          if (!k) return err(k.error());
        }
      }
    } else {
      auto v = parse_value();
      if (!v) return err(v.error());
    }
    while (value_done) {
      if (open.empty()) return true;
      char close = open.back();
      auto n = peek_ws();
      if (!n) return err(error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*n == close) {
        eat();
        open.pop_back();
        continue;
      }
      if (*n != ',') return err(peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      eat();
      if (peek_ws() == close) return err(peek_error("trailing comma"));
      if (close == '}') {
        auto k = parse_key_and_colon();
        if (!k) return err(k.error());
      }
      value_done = false;
    }
  }
}

// Scalars are parsed whole because the message quotes them, and a malformed one returns its own
// error instead. A container is described by its kind alone, so its contents are not read and the
// cursor stays on the bracket.
ReadError TextReader::invalid_type(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return error("EOF while parsing a value");
  Value found;
  if (*c == '[') {
    found = Value(Array{});
  } else if (*c == '{') {
    found = Value(Object{});
  } else if (*c == 'n' || *c == 't' || *c == 'f' || *c == '"' || *c == '-' || (*c >= '0' && *c <= '9')) {
    auto v = parse_value();
    if (!v) return v.error();
    found = std::move(*v);
  } else {
    return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

ReadResult<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  auto end = r.finish();
  if (!end) return err(end.error());
  return v;
}

namespace {

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// From an opening quote to just past its closing quote; npos when unclosed.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The byte after a backslash is passed over, so an escaped quote does not end the string. A
    // backslash as the last byte ends in npos.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Past one value of any depth, counting brackets instead of recursing; npos
// when the text ends first or the enclosing object closes.
size_t skip_value(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      // At depth zero this bracket closes the enclosing container, so its index is returned for
      // the caller to judge. Bracket kinds are counted together, not matched.
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<Value> find_top_level_scalar(std::string_view text, std::string_view key) {
  size_t i = skip_ws(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    i = skip_ws(text, i);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    auto name = parse(text.substr(i, key_end - i));
    i = skip_ws(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_ws(text, i + 1);
    // The first member with this key settles the answer, whereas parse() keeps the last one. A
    // malformed value, an array or an object gives nothing, and the search stops.
    if (name && name->is_string() && name->as_string() == key) {
      TextReader r(text.substr(i));
      auto v = r.parse_value();
      if (!v || v->is_array() || v->is_object()) return std::nullopt;
      return std::move(v).value();
    }
    i = skip_value(text, i);
    if (i == std::string_view::npos || text[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace kw::json
