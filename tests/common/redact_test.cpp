#include "common/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kw {
namespace {

constexpr const char* kKey = "sk-live-0123456789abcdef";

TEST(RedactSecrets, KeysAndBearerTokensAreBlottedHoweverTheyAreWritten) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  } rows[] = {
      {"plain", std::string("bad key ") + kKey + " given", "bad key *** given"},
      {"twice", std::string(kKey) + kKey, "***"},
      {"JSON \\u escapes", R"({"message":"bad key sk\u002dlive\u002d0123456789abcdef"})", R"({"message":"bad key ***"})"},
      {"every character escaped",
       R"(\u0073\u006b\u002d\u006c\u0069\u0076\u0065\u002d\u0030\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038)"
       R"(\u0039\u0061\u0062\u0063\u0064\u0065\u0066!)",
       "***!"},
      {"bearer, any case", "authorization: BEARER abc.def-123, next", "authorization: BEARER ***, next"},
      {"bearer written with escapes", R"("Bearer\u0020tok-1\"")", R"("Bearer\u0020***\"")"},
      {"already redacted", "Bearer *** and ***", "Bearer *** and ***"},
      {"a backslash that escapes nothing", R"(C:\users\u00 and \q)", R"(C:\users\u00 and \q)"},
      {"a surrogate pair stays text", R"(\ud83d\ude00 ok)", R"(\ud83d\ude00 ok)"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_secrets(row.text, kKey), row.expected) << row.name;
  EXPECT_EQ(redact_secrets("the word short", "short"), "the word short") << "keys under six characters";
}

// The limit cuts what is left after redaction: a key straddling the limit
// leaves none of its characters.
TEST(RedactSecrets, TheLimitCutsTheRedactedText) {
  struct Row {
    const char* name;
    std::string text;
    size_t limit;
    std::string expected;
  } rows[] = {
      {"key across the limit", std::string(15, 'x') + kKey + std::string(10, 'y'), 20, std::string(15, 'x') + "***yy…"},
      {"escaped key across the limit", std::string(15, 'x') + R"(sk\u002dlive\u002d0123456789abcdef)", 20,
       std::string(15, 'x') + "***"},
      {"short text is kept", "short", 20, "short"},
      {"whole characters only", "ab你好", 4, "ab…"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_secrets(row.text, kKey, row.limit), row.expected) << row.name;
}

}  // namespace
}  // namespace kw
