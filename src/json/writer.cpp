/*
 * Turns Values and single numbers or strings into JSON text appended to a string. Writer produces
 * the compact form, walking a Value recursively; pretty_into lays out non-empty containers itself
 * and hands the rest to Writer. Both share escape_into for strings and format_f64 for floats, so
 * the two forms differ in white space and not in how a scalar is spelled.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace kw::json {

namespace {

// Lays out the shortest scientific digits of a finite, non-zero value.
// `sci` is to_chars' scientific output, e.g. "-1.5e-06".
std::string layout_float(std::string_view sci, int plain_min, int plain_max) {
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left in
  // place.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Both bounds still count as plain. With the limits of format_f64, 1e15 is written as
  // 1000000000000000.0, 1e16 as 1e+16 and 1.5e-06 as 1.5e-6, without padding the exponent.
  if (exp < plain_min || exp > plain_max) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For digits 15 and exponent -3, two zeros go in, giving 0.0015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // With exponent 3 the integer part has 4 digits, so 15 becomes 1500.0. The added .0 makes the
  // reader take the number back as a float and not as an integer.
  auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

template <class F>
std::string format_float(F v, int plain_min, int plain_max) {
  // JSON has no spelling for NaN or the infinities.
  if (std::isnan(v) || std::isinf(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. A float
  // must therefore not be widened first: 0.1f gives 0.1, but as a double it would show its
  // rounding error.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_float(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), plain_min, plain_max);
}

// Plain bytes, nearly all of any text, are copied in runs; quotes,
// backslashes, control characters and broken UTF-8 are written one by one.
void escape_into(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t copied = 0;
  size_t i = 0;
  // Appends the bytes from copied up to i. Each branch that writes a replacement calls this first
  // and then sets copied past the replaced byte, or text would be lost or written twice.
  auto copy_run = [&] { out.append(s.data() + copied, i - copied); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Every text written is valid UTF-8: a byte that starts no
      // well-formed sequence (a name from an old archive, an echoed
      // argument) becomes U+FFFD.
      if (size_t n = text::utf8_sequence_length(s, i); n != 0) {
        i += n;
        continue;
      }
      copy_run();
      out += "\xEF\xBF\xBD";
      copied = ++i;
      continue;
    }
    copy_run();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    copied = ++i;
  }
  copy_run();
  out += '"';
}

// depth is the level of the value itself: its elements are indented one step further, its closing
// bracket by depth. The caller has already indented the opening line.
void pretty_into(std::string& out, const Value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      pretty_into(out, e, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      escape_into(out, k);
      out += ": ";
      pretty_into(out, e, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else {
    Writer(out).value(v);
  }
}

}  // namespace

std::string format_f64(double v) { return format_float(v, -5, 15); }
std::string format_f32(float v) { return format_float(v, -6, 12); }

std::string debug_quote(std::string_view s) { return text::debug_quote(s); }

void Writer::i64(int64_t v) { text::append_decimal(out_, v); }
void Writer::u64(uint64_t v) { text::append_decimal(out_, v); }
void Writer::u128(unsigned __int128 v) {
  // The largest 128-bit value has 39 digits. They come out lowest first and are appended in
  // reverse; the do loop makes zero yield one digit.
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out_ += buf[--n];
}
void Writer::f64(double v) { out_ += format_f64(v); }
void Writer::f32(float v) { out_ += format_f32(v); }
void Writer::string(std::string_view s) { escape_into(out_, s); }

// key() and element() share first_ and place the commas, while the scalar methods add none. So one
// key() must come before each member's value and one element() before each array item.
void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  escape_into(out_, k);
  out_ += ':';
}

void Writer::element() {
  if (!first_) out_ += ',';
  first_ = false;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: null(); break;
    case Type::Bool: boolean(v.as_bool()); break;
    case Type::Int: i64(v.as_int()); break;
    case Type::UInt: u64(v.as_uint()); break;
    case Type::Float: f64(v.as_float()); break;
    case Type::String: string(v.as_string()); break;
    case Type::Array:
      begin_array();
      // For an array held as bytes this builds the full elements, so its text is the same as that
      // of an ordinary array.
      for (const auto& e : v.as_array()) {
        element();
        value(e);
      }
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string to_pretty_text(const Value& v) {
  std::string out;
  pretty_into(out, v, 0);
  return out;
}

}  // namespace kw::json
