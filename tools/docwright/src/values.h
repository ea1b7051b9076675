// The property values a batch command may carry: colours, lengths, font
// sizes, alignments, line spacings and flags, each accepted as a JSON
// string or (where it is a number) a JSON number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace kw::docwright {

enum class Align { Left, Center, Right, Justify };

// "#RRGGBB", "RRGGBB" or a CSS colour name -> "RRGGBB" in upper case.
Result<std::string, std::string> parse_color(std::string_view text);
// "1cm", "13cm", "2in", "36pt", "5mm", "10px", "914400emu" or plain EMU.
Result<std::int64_t, std::string> parse_length(const json::Value& value);
// A number, or a string holding one.
Result<double, std::string> parse_number(const json::Value& value);
Result<bool, std::string> parse_bool(const json::Value& value);
Result<Align, std::string> parse_alignment(std::string_view text);
// The whole text as a finite decimal number ("12", "-0.5", "1e3"), or none.
std::optional<double> strict_number(std::string_view text);
// A JSON string's text, or a number's written form.
Result<std::string, std::string> text_of(const json::Value& value);

// Shortest decimal form: 12 -> "12", 12.5 -> "12.5".
std::string decimal(double v);

// A JSON value as an error text quotes it: its first text::kMaxQuotedBytes
// bytes, then "…" and its size when it was longer.
std::string value_excerpt(const json::Value& value);

// What a "set" command asks for, checked before anything is changed.
struct SetProps {
  std::optional<std::string> text;
  std::optional<std::string> value;
  std::optional<Align> alignment;
  std::optional<std::string> font_color;  // RRGGBB
  std::optional<double> font_size;         // points
  std::optional<double> line_spacing;      // a multiple of single spacing
  std::string names;                       // the properties given, for the output

  // "text" for paragraphs, "value" for cells; either stands in for the other.
  const std::optional<std::string>& new_text(bool cell) const {
    if (cell) return value ? value : text;
    return text ? text : value;
  }
  bool has_format() const { return alignment || font_color || font_size || line_spacing; }
};

Result<SetProps, std::string> parse_set_props(const json::Value* props);

}  // namespace kw::docwright
