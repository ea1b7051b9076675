/*
 * Checks the exact text the writer produces for numbers, strings and containers, and the short
 * descriptions that describe gives of values. Numbers go straight to format_f64 and format_f32,
 * the rest through to_text or to_pretty_text. One test sends its output back through parse to show
 * that no digit of a double is lost.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kw::json {
namespace {

struct FloatCase {
  double value;
  const char* f64;
};

TEST(JsonWriter, F64Layout) {
  // Plain digits last up to 1e15 and down to 0.00001; beyond the rows on either side an exponent
  // is used. Whole numbers keep ".0" so that they read back as floats, and NaN and the infinities
  // become null because JSON has no number for them.
  const FloatCase cases[] = {
      {0.6, "0.6"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.0000015, "1.5e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.f64) << c.f64;
}

TEST(JsonWriter, F32Layout) {
  // A float switches to an exponent sooner than a double: 1e13f already has one. 0.1f is written
  // with the digits a float needs, not those of its widened double.
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},     {0.000001f, "0.000001"}, {1e13f, "1e+13"}, {1e12f, "1000000000000.0"},
      {1.0f, "1.0"},     {0.0000001f, "1e-7"},     {0.75f, "0.75"},  {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
  // An invalid sequence gets one U+FFFD for each of its bytes, so the encoded surrogate ed a0 80
  // yields three. Some literals are split in two because a hex escape would otherwise swallow the
  // letters c and d that follow it.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\b\t\f\r", 4), R"("\b\t\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"中文", "\"中文\""},
      // Bytes that form no UTF-8 character are written as U+FFFD.
      {"heal\xc3", "\"heal\xEF\xBF\xBD\""},
      {"\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Plain runs around escapes and broken bytes come through whole.
      {"ab\xff" "cd\"ef\\g\n", "\"ab\xEF\xBF\xBD" "cd\\\"ef\\\\g\\n\""},
      {"\xe4\xb8\xad\x01\xe6\x96\x87\xc3", "\"\xe4\xb8\xad\\u0001\xe6\x96\x87\xEF\xBF\xBD\""},
      {"\xf0\x9f\x98\x80 \xf4\x90\x80\x80", "\"\xf0\x9f\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(Value(c.in)), c.out);
}

TEST(JsonWriter, IntegersAtTheirBounds) {
  EXPECT_EQ(to_text(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_text(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(to_text(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_text(Value(Array{Value(0), Value(-1)})), "[0,-1]");
}

TEST(JsonWriter, CompactAndPretty) {
  // Keys are set out of order to show that both layouts sort them. Empty containers stay on one
  // line even in the pretty form.
  Object inner;
  inner.set("b", Value(Array{Value(1), Value(true), Value()}));
  inner.set("a", Value("x"));
  inner.set("e", Value(Array{}));
  inner.set("o", Value(Object{}));
  Value v(inner);
  EXPECT_EQ(to_text(v), R"({"a":"x","b":[1,true,null],"e":[],"o":{}})");
  EXPECT_EQ(to_pretty_text(v),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    true,\n    null\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
}

TEST(JsonWriter, RoundTripsFloatsExactly) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; the literal itself rounds to ...992,
  // and that value must come back. The comparison is exact, without a tolerance.
  for (double d : {0.1, 1.0 / 3, 2.2250738585072014e-308, 123456789.123456789, 1e21, 9007199254740993.0}) {
    auto back = parse(format_f64(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->as_float(), d);
  }
}

TEST(JsonWriter, DescribesValues) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(int64_t{-1}), "integer `-1`"},
      {Value(uint64_t{18446744073709551615ull}), "integer `18446744073709551615`"},
      {Value(5.0), "floating point `5.0`"},
      {Value("a\"b\n"), R"(string "a\"b\n")"},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.text);
}

}  // namespace
}  // namespace kw::json
