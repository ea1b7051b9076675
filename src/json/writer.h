// JSON text writing: compact command-boundary form and the two-space pretty
// form used for manifests.
//
// Number layout (both float widths): shortest digits that read back to the
// same value; plain decimal while the decimal exponent of the first
// significant digit lies in the width's plain range, else d.ddde±X; a whole
// number keeps ".0"; NaN and the infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kw::json {

std::string format_f64(double v);
std::string format_f32(float v);

// Quoted form used in refusal texts and diagnostics: "a\"b".
std::string debug_quote(std::string_view s);

// Appends compact JSON pieces to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void i64(int64_t v);
  void u64(uint64_t v);
  void u128(unsigned __int128 v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void value(const Value& v);
  void raw(std::string_view text) { out_ += text; }

  // Object and array framing; commas are placed by begin_key/next_element.
  void begin_object() { out_ += '{'; first_ = true; }
  void key(std::string_view k);
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { out_ += '['; first_ = true; }
  void element();
  void end_array() { out_ += ']'; first_ = false; }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string to_text(const Value& v);
std::string to_pretty_text(const Value& v);

}  // namespace kw::json
