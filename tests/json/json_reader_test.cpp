/*
 * Feeds short JSON texts to parse and checks either the value that to_text writes back or the
 * exact refusal with its line and column. parse_error folds both outcomes into one string, so a
 * table row can pair an input with its result. The later tests turn to the compact byte form seen
 * through byte_run and compare it with arrays built one element at a time. The last one reads
 * shared copies from four threads and writes to one of them only after the threads are joined.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kw::json {
namespace {

// The "ok: " prefix keeps an accepted text from matching a refusal, and a failing row then shows
// which value was read.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("ok: ") + to_text(*v) : v.error().text();
}

TEST(JsonReader, AcceptsValues) {
  // 18446744073709551615 stays an integer while one more becomes a double, and the same happens
  // one below the lowest signed value. 1e-400 underflows to 0.0 without a refusal. Of two equal
  // keys the last wins, and keys come out sorted.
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

// At the end of input the position is that of the last character read, hence column 0 for an empty
// text. A leading surrogate is judged at the character after its four digits, column 8, but a
// trailing one standing alone at its last digit, column 7.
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
  // Each opening takes 5 characters, so the 128th brace stands at 127 * 5 + 1 = 636. The text is
  // left unclosed, which shows that the limit is met before the end of input.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// Long arrays of integers 0..255 are held as bytes: they must read, refuse,
// compare and write exactly as arrays of one Value per element.
TEST(JsonReader, ByteRunsReadLikeArrays) {
  std::string head = "[";
  for (int i = 0; i < 99; ++i) head += std::to_string(i * 7 % 256) + (i % 3 ? "," : " ,\n ");
  size_t last_line = head.rfind('\n') + 1;
  std::string at = "at line " + std::to_string(1 + std::count(head.begin(), head.end(), '\n')) + " column ";
  // Position of the k-th character of the tail, counted from 1. The head's last line is 9
  // characters long, " 167,174,", so col(1) is column 10.
  auto col = [&](size_t k) { return at + std::to_string(head.size() - last_line + k); };
  struct Case {
    std::string tail;
    std::string out;  // "run", "array" or the refusal
  } cases[] = {
      {"255]", "run"},
      {"0 ]", "run"},
      {"256]", "array"},
      {"-0]", "array"},
      {"1.0]", "array"},
      {"1e2]", "array"},
      {"\"x\"]", "array"},
      {"1,[2]]", "array"},
      {"01]", "invalid number " + col(2)},
      {"0255]", "invalid number " + col(2)},
      {"1 2]", "expected `,` or `]` " + col(3)},
      {"1,]", "trailing comma " + col(3)},
      {"1", "EOF while parsing a list " + col(1)},
      {"1x]", "expected `,` or `]` " + col(2)},
      {"1.]", "invalid number " + col(3)},
      {"]", "trailing comma " + col(1)},
  };
  for (const auto& c : cases) {
    std::string text = head + c.tail;
    auto v = parse(text);
    if (c.out != "run" && c.out != "array") {
      EXPECT_EQ(v ? "ok" : v.error().text(), c.out) << c.tail;
      continue;
    }
    ASSERT_TRUE(v) << c.tail << ": " << v.error().text();
    EXPECT_EQ(v->byte_run() != nullptr, c.out == "run") << c.tail;
    // The same elements built one by one, as the reader built them before.
    Array expected;
    for (int i = 0; i < 99; ++i) expected.emplace_back(int64_t{i * 7 % 256});
    // On its own the tail is too short for the byte form, so its elements are read the ordinary
    // way.
    auto rest = parse("[" + c.tail);
    ASSERT_TRUE(rest) << c.tail;
    for (const auto& e : rest->as_array()) expected.push_back(e);
    Value whole(expected);
    EXPECT_TRUE(*v == whole) << c.tail;
    EXPECT_TRUE(whole == *v) << c.tail;
    EXPECT_EQ(to_text(*v), to_text(whole)) << c.tail;
    // Comes last because as_array() on a non-const value may give up the byte form, as the copy
    // test below shows.
    EXPECT_EQ(v->as_array().size(), expected.size()) << c.tail;
  }
  EXPECT_EQ(parse("[1,2,3]")->byte_run(), nullptr);  // short arrays stay element by element
}

TEST(JsonReader, ByteRunCopiesShareTheirElementsAcrossThreads) {
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  const Value run = Value::from_bytes(bytes);
  Value copy = run;
  std::vector<size_t> sums(4);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < sums.size(); ++t) {
    // Each thread adds only to its own slot of sums, and t is captured by value because the loop
    // changes it.
    readers.emplace_back([&, t] {
      // The conditional has the type const Value, so copy too is read through the const as_array()
      // and no thread asks for writable elements.
      for (const auto& e : (t % 2 ? run : copy).as_array()) sums[t] += static_cast<size_t>(e.as_int());
    });
  }
  for (auto& r : readers) r.join();
  size_t want = 0;
  for (uint8_t b : bytes) want += b;
  for (size_t sum : sums) EXPECT_EQ(sum, want);
  // A writer gets elements of its own; the original keeps its bytes.
  copy.as_array()[0] = Value("changed");
  EXPECT_EQ(copy.byte_run(), nullptr);
  EXPECT_EQ(*run.byte_run(), bytes);
  EXPECT_FALSE(copy == run);
  EXPECT_EQ(run.as_array()[0].as_int(), 0);
}

}  // namespace
}  // namespace kw::json
