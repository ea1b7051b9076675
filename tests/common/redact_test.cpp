#include "common/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A vendor that echoes the key may write it in another encoding, or show
// only its ends: each form is blotted, and no shorter run of its characters.
TEST(RedactSecrets, TheKeysEncodedFormsAndRunsOfItAreBlotted) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  } rows[] = {
      {"percent-encoded", "key=%73%6B%2D%6C%69%76%65%2D%30%31%32%33%34%35%36%37%38%39%61%62%63%64%65%66&x=1",
       "key=***&x=1"},
      {"percent-encoded, lower-case hex", "%73%6b%2d%6c%69%76%65%2d%30%31%32%33%34%35%36%37%38%39%61%62%63%64%65%66",
       "***"},
      {"partly percent-encoded", "key sk%2Dlive%2D0123456789abcdef.", "key ***."},
      {"percent escapes inside JSON escapes", R"(sk-live%2D0123456789abcdef)", "***"},
      {"Base64", "token c2stbGl2ZS0wMTIzNDU2Nzg5YWJjZGVm here", "token *** here"},
      {"Base64 of the bearer header", "auth QmVhcmVyIHNrLWxpdmUtMDEyMzQ1Njc4OWFiY2RlZg== end",
       "auth QmVhcmVyIH***g== end"},
      {"URL-safe Base64 within a longer value", "v=eDpzay1saXZlLTAxMjM0NTY3ODlhYmNkZWY_", "v=eDp***Y_"},
      {"a masked echo shows its first nine", "Incorrect key sk-live-0****cdef given", "Incorrect key *******cdef given"},
      {"a run of eight from the middle", "ends ...456789ab.", "ends ...***."},
      {"a run of seven stays", "ends ...456789a.", "ends ...456789a."},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_secrets(row.text, kKey), row.expected) << row.name;
}

// Cuts a text into pieces at `cuts` (byte offsets) and joins what the
// stream redactor answers for them.
std::string redacted_in_pieces(const std::string& text, const std::vector<size_t>& cuts) {
  StreamRedactor redactor(kKey);
  std::string out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out += redactor.push(std::string_view(text).substr(from, cut - from));
    from = cut;
  }
  out += redactor.push(std::string_view(text).substr(from));
  return out + redactor.finish();
}

// However a streamed text is cut, the pieces joined are the whole text
// redacted: a key split over two pieces is found like one in a single piece.
TEST(StreamRedactor, EveryCutOfAStreamRedactsLikeTheWholeText) {
  const std::string texts[] = {
      std::string("before ") + kKey + " after",
      "a Bearer tok-123456 b",
      "url %73%6B%2D%6C%69%76%65%2D%30%31%32%33%34%35%36%37%38%39%61%62%63%64%65%66 end",
      "token c2stbGl2ZS0wMTIzNDU2Nzg5YWJjZGVm here",
      "masked sk-live-0****cdef and 你好 ok",
      "no secret at all, only words: live, sk, 0123",
  };
  for (const std::string& text : texts) {
    std::string whole = redact_secrets(text, kKey);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(redacted_in_pieces(text, {cut}), whole) << text << " cut at " << cut;
    }
    std::vector<size_t> every;
    for (size_t at = 1; at < text.size(); ++at) every.push_back(at);
    EXPECT_EQ(redacted_in_pieces(text, every), whole) << text << " a byte at a time";
  }
}

// What cannot begin a secret is answered at once, not held to the end.
TEST(StreamRedactor, TextThatCannotBeginASecretGoesOnAtOnce) {
  StreamRedactor redactor(kKey);
  EXPECT_EQ(redactor.push("你好，世界。"), "你好，世界。");
  EXPECT_EQ(redactor.push("The answer is: "), "The answer is: ");
  std::string held = redactor.push("sk-li");
  EXPECT_EQ(held, "");
  EXPECT_EQ(redactor.push("ve-0123456789abcdef!"), "***!");
  EXPECT_EQ(redactor.finish(), "");
}

}  // namespace
}  // namespace kw
