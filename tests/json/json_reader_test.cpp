#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kw::json {
namespace {

std::string parse_error(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("ok: ") + to_text(*v) : v.error().text();
}

TEST(JsonReader, AcceptsValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" {\"b\":1,\"a\":[true,false,null]} ", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"5.0", "5.0"},
      {"1e2", "100.0"},
      {"1E-2", "0.01"},
      {"1e-400", "0.0"},
      {R"("\u00e9\ud83d\ude00\/")", "\"é😀/\""},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), std::string("ok: ") + c.out) << c.in;
}

TEST(JsonReader, RefusalTextsWithPositions) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"[\n  1,\n  ?]", "expected value at line 3 column 3"},
      {"\"ab\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << c.in;
}

TEST(JsonReader, DepthLimit) {
  std::string ok(127, '['), too_deep(128, '[');
  ok += std::string(127, ']');
  too_deep += std::string(128, ']');
  EXPECT_TRUE(parse(ok).ok());
  EXPECT_EQ(parse_error(too_deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace kw::json
