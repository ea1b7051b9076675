// The pure texts of a summary: the character budget, the two prompt
// messages, the reply parser with its cleaning, the two written forms of
// the archival record, and the placeholder text.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "commands/summary/summarize.h"
#include "commands/summary/parse.h"
#include "support/temp_dir.h"

namespace kw::summary {
namespace {

// Checks the text side of a summary with tables of inputs and exact expected results, following it
// from the prompt to the stored record. The budget sets how much document text the prompt may
// carry, and the prompt builder cuts the text there. The parser turns the model's reply into
// summary text and, if the reply is good enough, an archival record. That record has two written
// forms and a strict reader. Because whole strings are compared, a changed space, line break or
// key order fails a row.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SummaryBudget, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The rows fit 2 x (window - reserve - 2000), with an unset reserve counting as 2000, held
  // between 8000 and 1000000. For a 32768 window that is 2 x (32768 - 2000 - 2000) = 57536; with
  // 8192 and no reserve it is 2 x 6192 = 12384. With 4096 and 1000 the sum gives 2192, so the
  // floor of 8000 applies.
  struct Row {
    const char* name;
    std::optional<int64_t> window;
    std::optional<int64_t> reserve;
    uint64_t budget;
  } rows[] = {
      {"no window", std::nullopt, std::nullopt, 8000},
      {"32k default reserve", 32768, std::nullopt, 57536},
      {"8k no reserve", 8192, 0, 12384},
      {"room below the floor", 4096, 1000, 8000},
      {"no room", 4000, std::nullopt, 8000},
      {"capped", 1000000, std::nullopt, 1000000},
      {"zero window", 0, 5, 8000},
      {"negative window", -5, std::nullopt, 8000},
      {"negative reserve counts as 0", 10000, -50, 16000},
      // Saturation: none of these may wrap into a huge or negative budget.
      {"largest window", kMax, std::nullopt, 1000000},
      {"largest window, smallest reserve", kMax, kMin, 1000000},
      {"largest reserve", 1, kMax, 8000},
      {"window and reserve both largest", kMax, kMax, 8000},
  };
  for (const Row& r : rows) EXPECT_EQ(summary_char_budget(r.window, r.reserve), r.budget) << r.name;
}

TEST(SummaryPrompt, SystemMessageIsTheFixedText) {
  std::string_view text = kSummarySystemPrompt;
  // The size is in bytes, and 19 line breaks make 20 lines. These cheap checks hint at what
  // changed when the hash below fails; a deliberate edit of the prompt has to update them all.
  EXPECT_EQ(text.size(), 1476u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  EXPECT_TRUE(text.starts_with("你是文档摘要 + 档案著录助手。"));
  EXPECT_TRUE(text.ends_with("5. 若文档内容为空或无法识别,summary 如实说明,其他字段全部省略"));
  kw::testing::TempDir dir;
  auto hash = compute_content_hash(dir.write("system.txt", text));
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, "2af00d819f3c77081b092ea7264f36bcf49ae0ada75178f24694199f3461f194");
}

TEST(ContentHash, Table) {
  kw::testing::TempDir dir;
  // The digests are SHA-256 in lower-case hex. An empty file is valid input and has a hash of its
  // own.
  struct Row {
    const char* name;
    std::string bytes;
    std::string hex;
  } rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one full block", std::string(65536, 'a'), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
  };
  for (const Row& r : rows) {
    auto hash = compute_content_hash(dir.write(r.name, r.bytes));
    ASSERT_TRUE(hash.ok()) << r.name;
    EXPECT_EQ(*hash, r.hex) << r.name;
  }
  // A missing file comes back as an error value, not as the hash of empty input.
  EXPECT_EQ(compute_content_hash(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(SummaryPrompt, UserMessageTable) {
  const std::string head_empty = "【文档标题】: (无标题)\n【文档类型】: text/plain\n【文档元数据】:\n(无)\n\n【文档内容】:\n";
  struct Row {
    const char* name;
    // Pages is given before author, yet author is printed first: metadata lines come out sorted by
    // key. A line break inside a value is kept as it is, without indenting the second line.
    docparse::ParsedDocument doc;
    // The budget counts characters, not bytes: 8000 Chinese characters take 24000 bytes in UTF-8
    // and still fit whole. With 8001, the first 8000 stay and a note gives the total and the 1
    // left out. The note comes on top of the budget.
    uint64_t budget;
    std::string user;
  } rows[] = {
      {"every slot",
       {.mime = "application/pdf", .title = "Q2", .plain_text = "abc", .metadata = {{"pages", "3"}, {"author", "Li"}}},
       8000,
       "【文档标题】: Q2\n【文档类型】: application/pdf\n【文档元数据】:\n  - author: Li\n  - pages: 3\n\n【文档内容】:\nabc"},
      {"empty title and text", {.mime = "text/plain", .title = "", .plain_text = ""}, 8000, head_empty},
      {"exactly the budget", {.mime = "text/plain", .plain_text = repeat("a", 8000)}, 8000,
       head_empty + repeat("a", 8000)},
      {"8000 Chinese characters", {.mime = "text/plain", .plain_text = repeat("中", 8000)}, 8000,
       head_empty + repeat("中", 8000)},
      {"one over the budget", {.mime = "text/plain", .plain_text = repeat("中", 8001)}, 8000,
       head_empty + repeat("中", 8000) + "\n\n(共 8001 字,后续 1 字已省略)"},
      {"10000 under 8000", {.mime = "text/plain", .plain_text = repeat("x", 10000)}, 8000,
       head_empty + repeat("x", 8000) + "\n\n(共 10000 字,后续 2000 字已省略)"},
      {"multi-line metadata value", {.mime = "text/plain", .metadata = {{"k", "a\nb"}}}, 8000,
       "【文档标题】: (无标题)\n【文档类型】: text/plain\n【文档元数据】:\n  - k: a\nb\n\n【文档内容】:\n"},
  };
  for (const Row& r : rows) {
    auto messages = build_summary_prompt(r.doc, r.budget);
    ASSERT_EQ(messages.size(), 2u) << r.name;
    // The system message is the same for every document; the budget and the document shape only
    // the user message.
    EXPECT_EQ(messages[0], (ChatMessage{"system", std::string(kSummarySystemPrompt)})) << r.name;
    EXPECT_EQ(messages[1].role, "user") << r.name;
    EXPECT_EQ(messages[1].content, r.user) << r.name;
  }
}

ArchivalMetadata record(std::string summary) { return ArchivalMetadata{.summary = std::move(summary)}; }

TEST(SummaryReplyParser, Table) {
  const std::string object = R"({"summary":" 季度报告 ","title":"Q2","subjects":["a"]})";
  // The summary is trimmed on its way into the record. Other text fields keep their spaces, as the
  // title " T " in a later row shows.
  const ArchivalMetadata parsed{.summary = "季度报告", .title = "Q2", .subjects = {"a"}};
  const std::string notice(kIncompleteReplyNotice);
  struct Row {
    const char* name;
    // Fences and words around the object do not matter as long as an object can be found, so even
    // an upper-case fence word still parses. A reply with no object is taken as prose: it is
    // trimmed, but its fences stay.
    std::string reply;
    std::string summary;
    // Empty whenever the text had to be rescued: a null list or a second object costs the whole
    // record, though the summary survives. Placeholders are milder, since only the field or list
    // entry holding one is removed. A classification is trimmed and lower-cased, then dropped if
    // it is not a known value, as "secret" is.
    std::optional<ArchivalMetadata> archival;
  } rows[] = {
      {"blank", " \n\t\r\n ", "", std::nullopt},
      {"json fence", "```json\n" + object + "\n```", "季度报告", parsed},
      {"bare object", object, "季度报告", parsed},
      {"words around", "Here it is: " + object + " Hope it helps.", "季度报告", parsed},
      {"plain fence", "```\n" + object + "\n```", "季度报告", parsed},
      {"upper-case fence word stays in front", "```JSON\n" + object + "\n```", "季度报告", parsed},
      {"placeholders cleaned",
       R"({"summary":"s","title":"N/A","language":" Unknown ","docType":"未知","subjects":["a","null","b"],)"
       R"("responsible":[" none ","Li"],"createdDate":"2026-01-02"})",
       "s",
       ArchivalMetadata{.summary = "s", .subjects = {"a", "b"}, .responsible = {"Li"}, .created_date = "2026-01-02"}},
      {"classification folded", R"({"summary":"s","classification":" Internal "})", "s",
       ArchivalMetadata{.summary = "s", .classification = "internal"}},
      {"unknown classification dropped", R"({"summary":"s","classification":"secret","title":" T "})", "s",
       ArchivalMetadata{.summary = "s", .title = " T "}},
      {"null list falls back to the quoted summary", R"({"summary":"from fallback","subjects":null})", "from fallback",
       std::nullopt},
      {"numeric summary", R"({"summary": 42})", notice, std::nullopt},
      {"two objects", R"({"summary":"first"} {"summary":"second"})", "first", std::nullopt},
      {"cut off inside the summary", "{\"summary\": \"The beginning of ", "The beginning of", std::nullopt},
      {"escapes", R"({"summary": "a\u4E2Db\uD800c\bd\n\"q\"\/", "x": )", "a中bc\\bd\n\"q\"/", std::nullopt},
      {"short unicode escape at the end", R"({"summary": "z\u4E)", "zN", std::nullopt},
      {"single-quoted key", R"({'summary': "quoted"})", "quoted", std::nullopt},
      {"empty object", "{}", notice, std::nullopt},
      {"blank summary", R"({"summary":"   "})", notice, std::nullopt},
      {"open fence only", "```json", "```json", std::nullopt},
      {"fenced object cut before its summary", "```json\n{\"title\":\"x\"", notice, std::nullopt},
      {"prose", "  This report covers Q2.  \n", "This report covers Q2.", std::nullopt},
      {"fenced prose stays whole", "```\nnot json\n```", "```\nnot json\n```", std::nullopt},
  };
  for (const Row& r : rows) {
    SummaryReply got = parse_summary_reply(r.reply);
    EXPECT_EQ(got.summary_text, r.summary) << r.name;
    EXPECT_EQ(got.archival, r.archival) << r.name;
  }
}

TEST(SummaryReplyParser, PlaceholderValues) {
  // Case and surrounding blanks are ignored, including U+3000, the full-width space of Chinese
  // text.
  for (const char* v : {"", "  ", "n/a", " N/A ", "null", "NONE", "Unknown", "未知", "\u3000unknown\u3000"}) {
    EXPECT_TRUE(is_placeholder_value(v)) << v;
  }
  // The whole value has to match, so "unknown value" is real content although it starts with a
  // placeholder.
  for (const char* v : {"n.a.", "unknown value", "0", "-"}) EXPECT_FALSE(is_placeholder_value(v)) << v;
}

TEST(ArchivalRecord, TwoWrittenForms) {
  ArchivalMetadata full{.summary = "s",
                        .title = "t",
                        .doc_type = "合同",
                        .subjects = {"a", "b"},
                        .responsible = {"Li"},
                        .created_date = "2026-04-20",
                        .classification = "internal",
                        .language = "zh-CN"};
  // The text form keeps the order of the record's fields, while the JSON value below sorts its
  // keys. The two strings are therefore not interchangeable in a byte comparison.
  EXPECT_EQ(archival_json_text(full),
            R"({"summary":"s","title":"t","docType":"合同","subjects":["a","b"],"responsible":["Li"],)"
            R"("createdDate":"2026-04-20","classification":"internal","language":"zh-CN"})");
  EXPECT_EQ(json::to_text(archival_json_value(full)),
            R"({"classification":"internal","createdDate":"2026-04-20","docType":"合同","language":"zh-CN",)"
            R"("responsible":["Li"],"subjects":["a","b"],"summary":"s","title":"t"})");
  // Unset fields and empty lists are left out in both forms, not written as null or [].
  EXPECT_EQ(archival_json_text(record("only")), R"({"summary":"only"})");
  EXPECT_EQ(json::to_text(archival_json_value(record("only"))), R"({"summary":"only"})");
}

TEST(ArchivalRecord, StrictReading) {
  struct Row {
    const char* text;
    // Only the summary is required. Null is accepted for an optional text such as the title but
    // not for a list, unknown keys are skipped, and a repeated key or trailing text is refused. An
    // array also reads, its values taken in field order.
    bool reads;
  } rows[] = {
      {R"({"summary":"x"})", true},
      {R"({"title":"t"})", false},
      {R"({"summary":"x","subjects":"tax"})", false},
      {R"({"summary":"x","subjects":null})", false},
      {R"({"summary":"x","title":null,"extra":{"n":[1]}})", true},
      {R"({"summary":"x","summary":"y"})", false},
      {R"({"summary":"x"} more)", false},
      {R"(["x","t"])", true},
  };
  for (const Row& r : rows) EXPECT_EQ(records::from_json_text<ArchivalMetadata>(r.text).ok(), r.reads) << r.text;

  // The record is the first level, so a value under an unknown key opens
  // the 127th level with 126 brackets and the 128th with 127.
  auto nested = [](int brackets) {
    return R"({"summary":"x","extra":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}";
  };
  EXPECT_TRUE(records::from_json_text<ArchivalMetadata>(nested(126)).ok());
  auto too_deep = records::from_json_text<ArchivalMetadata>(nested(127));
  ASSERT_FALSE(too_deep.ok());
  // The text before the brackets is 23 characters long, so the 127th bracket, the one that goes
  // too deep, stands at column 23 + 127 = 150.
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 150");
  // Nesting that is too deep costs the reply its record, like any other strict reading failure.
  EXPECT_EQ(parse_summary_reply(nested(127)).archival, std::nullopt);
}

TEST(PlaceholderSummary, Table) {
  // Follows the number in the closing note, which is the full character count of the text and not
  // the length shown: 501 characters show 500 and an ellipsis, but the note says 501.
  const std::string note_tail = " 字 / 未经 LLM 精炼)";
  struct Row {
    const char* name;
    // A title is printed as a heading with a blank line after it, and an empty one is left out.
    // With no text, the heading's two line breaks meet the note's two, which gives the four in a
    // row expected below.
    docparse::ParsedDocument doc;
    std::string text;
  } rows[] = {
      {"exactly 500", {.plain_text = repeat("a", 500)}, repeat("a", 500) + "\n\n(占位摘要 / 共 500" + note_tail},
      {"501", {.plain_text = repeat("a", 501)}, repeat("a", 500) + "…\n\n(占位摘要 / 共 501" + note_tail},
      {"500 Chinese characters", {.plain_text = repeat("文", 500)},
       repeat("文", 500) + "\n\n(占位摘要 / 共 500" + note_tail},
      {"empty text with a title", {.title = "Q2"}, "《Q2》\n\n\n\n(占位摘要 / 共 0" + note_tail},
      {"empty title", {.title = "", .plain_text = "body"}, "body\n\n(占位摘要 / 共 4" + note_tail},
  };
  for (const Row& r : rows) EXPECT_EQ(placeholder_summary_text(r.doc), r.text) << r.name;
}

}  // namespace
}  // namespace kw::summary
