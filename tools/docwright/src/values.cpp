/*
 * Turns loosely typed JSON values into checked colours, numbers, lengths, alignments and property
 * sets. Each parser returns either the value or an error message quoting an excerpt of the input.
 * Strings other than plain texts are trimmed, and keywords and units are matched without regard to
 * case. parse_set_props sits on top: it sends each property to the parser for its kind and puts
 * the property name in front of the message when that parser fails.
 */
#include "values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "json/writer.h"

namespace kw::docwright {

namespace {

// Names are in lower case because parse_color lower-cases its input before comparing. The array
// size must equal the number of entries: a spare slot would hold an empty name, which blank input
// would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 148> kCssColors{{
    {"aliceblue", "F0F8FF"}, {"antiquewhite", "FAEBD7"}, {"aqua", "00FFFF"}, {"aquamarine", "7FFFD4"},
    {"azure", "F0FFFF"}, {"beige", "F5F5DC"}, {"bisque", "FFE4C4"}, {"black", "000000"},
    {"blanchedalmond", "FFEBCD"}, {"blue", "0000FF"}, {"blueviolet", "8A2BE2"}, {"brown", "A52A2A"},
    {"burlywood", "DEB887"}, {"cadetblue", "5F9EA0"}, {"chartreuse", "7FFF00"}, {"chocolate", "D2691E"},
    {"coral", "FF7F50"}, {"cornflowerblue", "6495ED"}, {"cornsilk", "FFF8DC"}, {"crimson", "DC143C"},
    {"cyan", "00FFFF"}, {"darkblue", "00008B"}, {"darkcyan", "008B8B"}, {"darkgoldenrod", "B8860B"},
    {"darkgray", "A9A9A9"}, {"darkgreen", "006400"}, {"darkgrey", "A9A9A9"}, {"darkkhaki", "BDB76B"},
    {"darkmagenta", "8B008B"}, {"darkolivegreen", "556B2F"}, {"darkorange", "FF8C00"}, {"darkorchid", "9932CC"},
    {"darkred", "8B0000"}, {"darksalmon", "E9967A"}, {"darkseagreen", "8FBC8F"}, {"darkslateblue", "483D8B"},
    {"darkslategray", "2F4F4F"}, {"darkslategrey", "2F4F4F"}, {"darkturquoise", "00CED1"},
    {"darkviolet", "9400D3"}, {"deeppink", "FF1493"}, {"deepskyblue", "00BFFF"}, {"dimgray", "696969"},
    {"dimgrey", "696969"}, {"dodgerblue", "1E90FF"}, {"firebrick", "B22222"}, {"floralwhite", "FFFAF0"},
    {"forestgreen", "228B22"}, {"fuchsia", "FF00FF"}, {"gainsboro", "DCDCDC"}, {"ghostwhite", "F8F8FF"},
    {"gold", "FFD700"}, {"goldenrod", "DAA520"}, {"gray", "808080"}, {"green", "008000"},
    {"greenyellow", "ADFF2F"}, {"grey", "808080"}, {"honeydew", "F0FFF0"}, {"hotpink", "FF69B4"},
    {"indianred", "CD5C5C"}, {"indigo", "4B0082"}, {"ivory", "FFFFF0"}, {"khaki", "F0E68C"},
    {"lavender", "E6E6FA"}, {"lavenderblush", "FFF0F5"}, {"lawngreen", "7CFC00"}, {"lemonchiffon", "FFFACD"},
    {"lightblue", "ADD8E6"}, {"lightcoral", "F08080"}, {"lightcyan", "E0FFFF"},
    {"lightgoldenrodyellow", "FAFAD2"}, {"lightgray", "D3D3D3"}, {"lightgreen", "90EE90"},
    {"lightgrey", "D3D3D3"}, {"lightpink", "FFB6C1"}, {"lightsalmon", "FFA07A"}, {"lightseagreen", "20B2AA"},
    {"lightskyblue", "87CEFA"}, {"lightslategray", "778899"}, {"lightslategrey", "778899"},
    {"lightsteelblue", "B0C4DE"}, {"lightyellow", "FFFFE0"}, {"lime", "00FF00"}, {"limegreen", "32CD32"},
    {"linen", "FAF0E6"}, {"magenta", "FF00FF"}, {"maroon", "800000"}, {"mediumaquamarine", "66CDAA"},
    {"mediumblue", "0000CD"}, {"mediumorchid", "BA55D3"}, {"mediumpurple", "9370DB"},
    {"mediumseagreen", "3CB371"}, {"mediumslateblue", "7B68EE"}, {"mediumspringgreen", "00FA9A"},
    {"mediumturquoise", "48D1CC"}, {"mediumvioletred", "C71585"}, {"midnightblue", "191970"},
    {"mintcream", "F5FFFA"}, {"mistyrose", "FFE4E1"}, {"moccasin", "FFE4B5"}, {"navajowhite", "FFDEAD"},
    {"navy", "000080"}, {"oldlace", "FDF5E6"}, {"olive", "808000"}, {"olivedrab", "6B8E23"},
    {"orange", "FFA500"}, {"orangered", "FF4500"}, {"orchid", "DA70D6"}, {"palegoldenrod", "EEE8AA"},
    {"palegreen", "98FB98"}, {"paleturquoise", "AFEEEE"}, {"palevioletred", "DB7093"},
    {"papayawhip", "FFEFD5"}, {"peachpuff", "FFDAB9"}, {"peru", "CD853F"}, {"pink", "FFC0CB"},
    {"plum", "DDA0DD"}, {"powderblue", "B0E0E6"}, {"purple", "800080"}, {"rebeccapurple", "663399"},
    {"red", "FF0000"}, {"rosybrown", "BC8F8F"}, {"royalblue", "4169E1"}, {"saddlebrown", "8B4513"},
    {"salmon", "FA8072"}, {"sandybrown", "F4A460"}, {"seagreen", "2E8B57"}, {"seashell", "FFF5EE"},
    {"sienna", "A0522D"}, {"silver", "C0C0C0"}, {"skyblue", "87CEEB"}, {"slateblue", "6A5ACD"},
    {"slategray", "708090"}, {"slategrey", "708090"}, {"snow", "FFFAFA"}, {"springgreen", "00FF7F"},
    {"steelblue", "4682B4"}, {"tan", "D2B48C"}, {"teal", "008080"}, {"thistle", "D8BFD8"},
    {"tomato", "FF6347"}, {"turquoise", "40E0D0"}, {"violet", "EE82EE"}, {"wheat", "F5DEB3"},
    {"white", "FFFFFF"}, {"whitesmoke", "F5F5F5"}, {"yellow", "FFFF00"}, {"yellowgreen", "9ACD32"},
}};

// Beyond this the formats' coordinate types overflow.
constexpr double kMaxCoordinate = 27273042316900.0;

// The cast to unsigned char here and in the functions below is needed because the character
// functions are undefined for negative values, which bytes of non-ASCII text can have.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument, so the underlying text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string value_excerpt(const json::Value& value) { return text::excerpt(json::to_text(value)); }

// Gives six upper-case hex digits without a "#": "#4472c4" becomes "4472C4" and "Red" becomes
// "FF0000". The three-digit form is not hex by this test, falls through to the name table and is
// refused.
Result<std::string, std::string> parse_color(std::string_view text) {
  std::string_view t = trim(text);
  std::string_view hex = t.starts_with('#') ? t.substr(1) : t;
  if (hex.size() == 6 && std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    std::string out(hex);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // Looks up the text with any "#" still in place, so "#red" is not a colour.
  std::string name = lower_ascii(t);
  for (const auto& [css, rgb] : kCssColors) {
    if (css == name) return std::string(rgb);
  }
  return err(fmt::format("not a colour: {}", text::quote_excerpt(text)));
}

// Checks the grammar by hand before converting, because from_chars by itself also accepts forms
// such as "inf" and ".5". "-0.5e3" gives -500, while "007", "5." and "1e" give nothing.
// Surrounding spaces are refused too, so callers trim first.
std::optional<double> strict_number(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // The JSON number grammar: no leading '+', no bare '.5', no hex, no "inf".
  size_t i = 0;
  if (text[i] == '-') ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // A zero may only stand alone before the point or exponent: "0.5" passes, "05" does not.
  if (text[i] == '0' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) return std::nullopt;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  // Anything left after the number, such as a unit, makes the whole text invalid.
  if (i != text.size()) return std::nullopt;
  double v = 0;
  // from_chars does not depend on the locale, so the point stays the decimal separator. A
  // well-formed number too large for a double, such as "1e999", fails here.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts a JSON number or a string holding one. A number that is not finite drops through to the
// error.
Result<double, std::string> parse_number(const json::Value& value) {
  if (value.is_number()) {
    double v = value.as_number();
    if (std::isfinite(v)) return v;
  } else if (value.is_string()) {
    if (auto v = strict_number(trim(value.as_string()))) return *v;
  }
  return err(fmt::format("not a number: {}", value_excerpt(value)));
}

// The strings "1" and "0" are accepted, but the JSON numbers 1 and 0 are not.
Result<bool, std::string> parse_bool(const json::Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) {
    std::string t = lower_ascii(trim(value.as_string()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return err(fmt::format("not true or false: {}", value_excerpt(value)));
}

// Gives whole EMU. A bare number, or a string without a unit, is already in EMU; otherwise the
// unit scales it: "2.5cm" gives 900000 and "12 pt" gives 152400. Negative lengths are allowed.
Result<std::int64_t, std::string> parse_length(const json::Value& value) {
  double emu = 0;
  if (value.is_number()) {
    emu = value.as_number();
  } else if (value.is_string()) {
    std::string t = lower_ascii(trim(value.as_string()));
    struct Unit {
      std::string_view suffix;
      double emu;
    };
    // No suffix here ends in another one, so the order of the table does not matter. A new unit
    // that breaks this must have the longer suffix first.
    static constexpr Unit kUnits[] = {{"emu", 1}, {"cm", 360000}, {"mm", 36000}, {"in", 914400},
                                      {"pt", 12700}, {"px", 9525}};
    double scale = 1;
    std::string_view number = t;
    for (const Unit& u : kUnits) {
      if (number.ends_with(u.suffix)) {
        number.remove_suffix(u.suffix.size());
        scale = u.emu;
        break;
      }
    }
    // The second trim drops the space between number and unit, as in "12 pt".
    auto v = strict_number(trim(number));
    if (!v) return err(fmt::format("not a length: {}", value_excerpt(value)));
    emu = *v * scale;
  } else {
    return err(fmt::format("not a length: {}", value_excerpt(value)));
  }
  // Must come before the rounding, since converting a value beyond the 64-bit range has no defined
  // result. The scaling can itself overflow to infinity, which is caught here as well.
  if (!std::isfinite(emu) || std::fabs(emu) > kMaxCoordinate) {
    return err(fmt::format("length out of range: {}", value_excerpt(value)));
  }
  // Halves are rounded away from zero: 1.5 gives 2 and -1.5 gives -2.
  return static_cast<std::int64_t>(std::llround(emu));
}

Result<Align, std::string> parse_alignment(std::string_view text) {
  std::string t = lower_ascii(trim(text));
  if (t == "left") return Align::Left;
  if (t == "center" || t == "centre") return Align::Center;
  if (t == "right") return Align::Right;
  if (t == "justify" || t == "justified") return Align::Justify;
  return err(fmt::format("not an alignment (left, center, right, justify): {}", text::quote_excerpt(text)));
}

// A number is taken as the text JSON would write for it; true, false, null, arrays and objects are
// refused.
Result<std::string, std::string> text_of(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_number()) return json::to_text(value);
  return err(fmt::format("not a text: {}", value_excerpt(value)));
}

// Whole numbers below 1e15 are printed as integers, with no fraction or exponent. The size test
// also keeps infinity and values too large for long long away from the cast.
std::string decimal(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// Stops at the first bad property and returns only its error, so the caller never gets a partly
// filled set. A null pointer is reported in the same way as a value that is not an object.
Result<SetProps, std::string> parse_set_props(const json::Value* props) {
  if (!props || !props->is_object()) return err("\"props\" must be an object");
  SetProps out;
  for (const auto& [key, value] : props->as_object()) {
    // names collects the keys, separated by commas, in the order the object yields them.
    if (!out.names.empty()) out.names += ", ";
    out.names += key;
    if (key == "text" || key == "value") {
      auto t = text_of(value);
      if (!t) return err(fmt::format("{}: {}", key, t.error()));
      (key == "text" ? out.text : out.value) = std::move(*t);
    } else if (key == "alignment" || key == "horizontalAlignment") {
      if (!value.is_string()) return err(fmt::format("{}: not a text: {}", key, value_excerpt(value)));
      auto a = parse_alignment(value.as_string());
      if (!a) return err(fmt::format("{}: {}", key, a.error()));
      // Both spellings may appear together if they mean the same: "center" with "centre" passes,
      // "left" with "right" does not. Comparing the parsed values makes the order of the keys
      // irrelevant.
      if (out.alignment && *out.alignment != *a) return err("alignment and horizontalAlignment differ");
      out.alignment = *a;
    } else if (key == "fontColor") {
      if (!value.is_string()) return err(fmt::format("{}: not a text: {}", key, value_excerpt(value)));
      auto c = parse_color(value.as_string());
      if (!c) return err(fmt::format("{}: {}", key, c.error()));
      out.font_color = std::move(*c);
    } else if (key == "fontSize") {
      auto n = parse_number(value);
      if (!n) return err(fmt::format("{}: {}", key, n.error()));
      // Both limits are allowed: 1 and 4000 pass, 0.5 does not.
      if (*n < 1 || *n > 4000) return err(fmt::format("{}: {} points is out of range", key, decimal(*n)));
      out.font_size = *n;
    } else if (key == "lineSpacing") {
      auto n = parse_number(value);
      if (!n) return err(fmt::format("{}: {}", key, n.error()));
      // Zero is excluded and 132 is allowed.
      if (*n <= 0 || *n > 132) return err(fmt::format("{}: {} is out of range", key, decimal(*n)));
      out.line_spacing = *n;
    } else {
      return err(fmt::format("unknown property: {}", text::quote_excerpt(key)));
    }
  }
  // Reached with nothing set when the object is empty, since an unknown key has already returned
  // an error above.
  if (!out.text && !out.value && !out.has_format()) return err("\"props\" sets nothing");
  return out;
}

}  // namespace kw::docwright
