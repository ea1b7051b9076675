/*
 * Feeds raw bytes to decode_text_bytes and compares the encoding label and the UTF-8 text it
 * returns. The tables follow the ways an encoding is settled: a byte order mark, a guess from the
 * content, and zero bytes that betray UTF-16. The last two tests use inputs longer than the
 * detector's window, to pin what a guess from the start means for the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "docparse/text.h"
#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::repeated;

using namespace std::string_literals;

// Both strings may hold zero bytes, so such literals need the s suffix: without it the std::string
// would end at the first zero.
struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* label;
  std::string text;
};

TEST(DecodeTextBytes, ByteOrderMarks) {
  // A mark behind a UTF-8 mark is honoured too, while the label stays that of the first: EF BB BF
  // FF FE decodes the rest as UTF-16LE. An odd last byte and a lone surrogate each become one
  // U+FFFD. The pair D83D DE00 gives U+1F600. After FF FE, the UTF-32LE bytes are the units 0000
  // 0068 0000, so the zeros stay in the text.
  const DecodeCase cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBFhello"s, "UTF-8 (BOM)", "hello"},
      {"utf-8 mark twice", "\xEF\xBB\xBF\xEF\xBB\xBFhi"s, "UTF-8 (BOM)", "hi"},
      {"utf-8 mark then utf-16le mark", "\xEF\xBB\xBF\xFF\xFEh\0i\0"s, "UTF-8 (BOM)", "hi"},
      {"malformed after utf-8 mark", "\xEF\xBB\xBF" "a\xFF" "b"s, "UTF-8 (BOM)", "a\uFFFDb"},
      {"utf-16le mark only", "\xFF\xFE"s, "UTF-16 LE (BOM)", ""},
      {"utf-16le", "\xFF\xFE" "h\0i\0\x2d\x4e"s, "UTF-16 LE (BOM)", "hi\u4e2d"},
      {"utf-16le odd length", "\xFF\xFEh\0i"s, "UTF-16 LE (BOM)", "h\uFFFD"},
      {"utf-16le surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "UTF-16 LE (BOM)", "\U0001F600"},
      {"utf-16le lone surrogate", "\xFF\xFE\x3D\xD8" "x\0"s, "UTF-16 LE (BOM)", "\uFFFDx"},
      {"utf-16be", "\xFE\xFF\0h\0i"s, "UTF-16 BE (BOM)", "hi"},
      {"utf-32le mark read as utf-16le", "\xFF\xFE\0\0h\0\0\0"s, "UTF-16 LE (BOM)", "\0h\0"s},
  };
  for (const auto& c : cases) {
    DecodedText decoded = decode_text_bytes(c.bytes);
    EXPECT_STREQ(decoded.encoding, c.label) << c.name;
    EXPECT_EQ(decoded.text, c.text) << c.name;
  }
}

// The GBK bytes of kGbkSampleText, two to a character (D5 E2 is 这); change both constants
// together.
const std::string kGbkSample =
    "\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd3\xc3\xd3\xda\xb2\xe2\xca\xd4\xd7\xd6\xb7\xfb\xbc\xaf\xbc\xec\xb2\xe2\xb5\xc4"
    "\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa3\xac\xc4\xda\xc8\xdd\xb0\xfc\xc0\xa8\xc8\xd5\xc6\xda\xa1\xa2\xca\xfd\xd7\xd6"
    "\xba\xcd\xd2\xbb\xd0\xa9\xb3\xa3\xbc\xfb\xb5\xc4\xb4\xca\xd3\xef\xa1\xa3";
const std::string kGbkSampleText = "这是一个用于测试字符集检测的中文文本，内容包括日期、数字和一些常见的词语。";
// Some second bytes in Shift_JIS are ASCII letters or signs, as in 83 52 (コ), written \x83R. The
// final "B" is a literal of its own because B is a hex digit and would be read into the \x81
// escape.
const std::string kShiftJisSample =
    "\x82\xb1\x82\xea\x82\xcd\x95\xb6\x8e\x9a\x83R\x81[\x83h\x94\xbb\x92\xe8\x82\xcc\x82\xbd\x82\xdf\x82\xcc\x93\xfa"
    "\x96{\x8c\xea\x82\xcc\x95\xb6\x8f\xcd\x82\xc5\x82\xb7\x81" "B";
const std::string kShiftJisSampleText = "これは文字コード判定のための日本語の文章です。";

TEST(DecodeTextBytes, DetectsEncodingWithoutMark) {
  const DecodeCase cases[] = {
      {"empty input", "", "UTF-8", ""},
      {"plain ascii", "hello, world\n", "UTF-8", "hello, world\n"},
      {"utf-8 chinese", "中文内容测试，这是一段文字。", "UTF-8", "中文内容测试，这是一段文字。"},
      {"gbk chinese", repeated(kGbkSample, 4), "GBK", repeated(kGbkSampleText, 4)},
      {"shift_jis japanese", repeated(kShiftJisSample, 4), "Shift_JIS", repeated(kShiftJisSampleText, 4)},
  };
  for (const auto& c : cases) {
    DecodedText decoded = decode_text_bytes(c.bytes);
    EXPECT_STREQ(decoded.encoding, c.label) << c.name;
    EXPECT_EQ(decoded.text, c.text) << c.name;
  }
}

// Writes no mark. 中 is U+4E2D, so it comes out as 2D 4E in little endian and 4E 2D in big endian.
std::string utf16(const std::u16string& text, bool big_endian) {
  std::string out;
  for (char16_t unit : text) {
    char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    // The brace form builds a two-character string, so a zero half is kept rather than taken as an
    // end.
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// UTF-16 without a byte order mark is told by its zero bytes before the
// detector is asked (which takes it for a double-byte charset).
TEST(DecodeTextBytes, Utf16WithoutMark) {
  // Latin text has a zero in every unit, but the Chinese case has few: its three line breaks give
  // a zero high byte, and 一 (U+4E00) a zero low byte. A single zero at the end of ASCII is not
  // enough to choose UTF-16, and it stays in the text.
  const DecodeCase cases[] = {
      {"latin little endian", utf16(u"hello\nworld\n", false), "UTF-16LE", "hello\nworld\n"},
      {"latin big endian", utf16(u"hello\nworld\n", true), "UTF-16BE", "hello\nworld\n"},
      {"chinese with line breaks", utf16(u"中文内容测试\n这是一段文字。\n第三行\n", false), "UTF-16LE",
       "中文内容测试\n这是一段文字。\n第三行\n"},
      {"one stray zero in utf-8 stays utf-8", "hello\0"s, "UTF-8", "hello\0"s},
  };
  for (const auto& c : cases) {
    DecodedText decoded = decode_text_bytes(c.bytes);
    EXPECT_STREQ(decoded.encoding, c.label) << c.name;
    EXPECT_EQ(decoded.text, c.text) << c.name;
  }
}

// The detector judges only the first 65,536 bytes; the whole input is then
// decoded with its guess.
TEST(DecodeTextBytes, GuessFromWindowAppliesToWholeInput) {
  // 70,000 ASCII bytes fill the window, so the tail lies outside what the guess is based on.
  std::string ascii(70000, 'a');
  DecodedText utf8_tail = decode_text_bytes(ascii + "中文");
  EXPECT_STREQ(utf8_tail.encoding, "UTF-8");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(utf8_tail.text == ascii + "中文");

  // D6 D0 is 中 in GBK, but as UTF-8 it is two lead bytes without continuation bytes, hence two
  // U+FFFD.
  DecodedText gbk_tail = decode_text_bytes(ascii + "\xd6\xd0");
  EXPECT_STREQ(gbk_tail.encoding, "UTF-8");
  EXPECT_TRUE(gbk_tail.text == ascii + "\uFFFD\uFFFD");
}

// A window boundary that falls inside a multi-byte character must not make
// valid UTF-8 look malformed to the detector.
TEST(DecodeTextBytes, WindowCutInsideCharacterStillUtf8) {
  // The window ends after offset 65,535. With 65,534 x's the three bytes of 中 sit at 65,534 to
  // 65,536, so two are inside and one is outside.
  const std::pair<const char*, std::string> cases[] = {
      {"two-byte character across the boundary", std::string(65535, 'x') + "é and more"},
      {"three-byte character, one byte inside", std::string(65535, 'x') + "中 and more"},
      {"three-byte character, two bytes inside", std::string(65534, 'x') + "中 and more"},
      {"four-byte character, three bytes inside", std::string(65533, 'x') + "\U0001F600 and more"},
  };
  for (const auto& [name, text] : cases) {
    DecodedText decoded = decode_text_bytes(text);
    EXPECT_STREQ(decoded.encoding, "UTF-8") << name;
    EXPECT_TRUE(decoded.text == text) << name;
  }
}

}  // namespace
}  // namespace kw::docparse
