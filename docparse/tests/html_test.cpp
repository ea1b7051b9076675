/*
 * Tests HTML parsing at two levels. Pages written to a temporary directory go through
 * parse_html_file, and their titles, sections, text and metadata are compared. The guard tests
 * call guard_tree_builder_input directly: it edits the string in place, returns whether it changed
 * anything, and is meant to run before gumbo builds the tree. builder_depth and one attribute
 * count then look at the tree gumbo really builds, so the limits are checked against the builder
 * and not just against the guard's own output.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <vector>

#include "html_guard.h"
#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::repeated;
using testing::section_titles;
using testing::TempDir;

struct HtmlCase {
  const char* name;
  std::string html;
  std::optional<std::string> title;
  std::string plain_text;
  std::vector<std::string> section_titles;
};

TEST(ParseHtmlFile, WalkAndTitles) {
  // The title comes from the title element when it has text, otherwise from the first h1,
  // otherwise from the file stem, which is "page" here. A blank h1 still counts and gives an empty
  // title. Text with no heading before it goes into a section named 正文, and a page without text
  // has no sections. A link shows as [text](href) only if it has both; an image inside such a link
  // is dropped, but one inside a link without text is shown.
  const HtmlCase cases[] = {
      {"no headings, page title", "<html><head><title> My Page </title></head><body><p>Hello <b>world</b></p></body></html>",
       "My Page", "Hello world", {"正文"}},
      {"no headings, no title: file stem", "<p>just text</p>", "page", "just text", {"正文"}},
      {"title from first h1", "<body><h2>Two</h2>x<h1>One</h1>y<h1>Again</h1></body>", "One",
       "Two x One y Again", {"Two", "One", "Again"}},
      {"empty title element ignored", "<title>  </title><h1>Head</h1>", "Head", "Head", {"Head"}},
      {"blank h1 gives empty title", "<h1>  </h1><p>text</p>", "", "text", {""}},
      {"text before heading", "<p>intro</p><h2>Sec</h2><p>body</p>", "page", "intro Sec body", {"正文", "Sec"}},
      {"white-space body", "<body>  \n </body>", "page", "", {}},
      {"link rendered", "<p>see <a href=\"http://x.test/a\"> the site </a> now</p>", "page",
       "see [the site](http://x.test/a) now", {"正文"}},
      {"link without href shows text", "<a>plain</a>", "page", "plain", {"正文"}},
      {"link with empty text", "<a href=\"u\"> <img alt=\"pic\"></a>", "page", "[图: pic]", {"正文"}},
      {"image alt", "<img alt=\" logo \"><img src=x>", "page", "[图: logo]", {"正文"}},
      {"image inside rendered link not shown", "<a href=\"u\">go<img alt=\"hidden\"></a>", "page", "[go](u)", {"正文"}},
      {"head, script, style, noscript skipped",
       "<head><title>T</title><style>s{}</style></head><body><script>var x;</script><noscript>ns</noscript>"
       "<style>p{}</style>shown</body>",
       "T", "shown", {"正文"}},
      {"heading keeps line break in title", "<h2>two\nlines</h2>", "page", "two lines", {"two\nlines"}},
      {"inline elements never run together", "<p><b>a</b><i>b</i></p>", "page", "a b", {"正文"}},
      {"frameset page", "<html><frameset><frame src=a></frameset></html>", "page", "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The file name matters: its stem is the expected title in the cases that have neither a title
    // element nor an h1.
    ParseResult result = parse_html_file(dir.write("page.html", c.html));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->title, c.title) << c.name;
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    EXPECT_EQ(section_titles(*result), c.section_titles) << c.name;
  }
}

TEST(ParseHtmlFile, CountsAndMetadata) {
  TempDir dir;
  // The anchor without href is not counted, which leaves three links, one of them inside a
  // heading. The second image sits in a rendered link, so only the first is counted.
  std::string html =
      "<html lang=\"zh-CN\"><body><h1>T</h1><a href=\"u\">x</a><a>y</a><h2><a href=\"v\">in heading</a></h2>"
      "<img alt=\"a\"><a href=\"w\">z<img alt=\"b\"></a></body></html>";
  ParseResult result = parse_html_file(dir.write("c.htm", html));
  ASSERT_TRUE(result);
  // The whole map is compared, so an extra key, such as "truncated" on this small page, would fail
  // the test too.
  const std::map<std::string, std::string> expected{{"byte_count", std::to_string(html.size())},
                                                    {"heading_count", "2"},
                                                    {"image_count", "1"},
                                                    {"lang", "zh-CN"},
                                                    {"link_count", "3"}};
  EXPECT_EQ(result->metadata, expected);
  EXPECT_EQ(result->mime, "text/html");
  EXPECT_EQ(result->kind, DocKind::Html);
}

TEST(ParseHtmlFile, LangPresenceFollowsAttribute) {
  TempDir dir;
  ParseResult empty_lang = parse_html_file(dir.write("a.html", "<html lang=\"\"><p>x</p></html>"));
  ParseResult no_lang = parse_html_file(dir.write("b.html", "<html><p>x</p></html>"));
  ASSERT_TRUE(empty_lang && no_lang);
  // An empty lang attribute is stored as an empty value, while a missing one leaves the key out,
  // so callers can tell the two apart.
  EXPECT_EQ(empty_lang->metadata.at("lang"), "");
  EXPECT_EQ(no_lang->metadata.count("lang"), 0u);
}

TEST(ParseHtmlFile, SectionLimitKeepsAllText) {
  std::string html = "<body>";
  // 250 headings exceed the limit of 200 sections. Only the section list is cut: heading_count
  // still reports 250 and the text still runs to "H250 p250".
  for (int i = 1; i <= 250; ++i) html += "<h2>H" + std::to_string(i) + "</h2><p>p" + std::to_string(i) + "</p>";
  TempDir dir;
  ParseResult result = parse_html_file(dir.write("many.html", html));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sections.size(), 200u);
  EXPECT_EQ(result->metadata.at("truncated"), "true");
  EXPECT_EQ(result->metadata.at("heading_count"), "250");
  EXPECT_TRUE(result->plain_text.ends_with("H250 p250"));

  // Exactly 200 headings fill the limit without passing it, so no "truncated" key may appear.
  std::string exact = "<body>";
  for (int i = 1; i <= 200; ++i) exact += "<h3>H</h3>";
  ParseResult at_limit = parse_html_file(dir.write("exact.html", exact));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->sections.size(), 200u);
  EXPECT_EQ(at_limit->metadata.count("truncated"), 0u);
}

TEST(ParseHtmlFile, LegacyEncodingDetectedDespiteMeta) {
  // GBK bytes of a Chinese sentence, repeated so the detector is sure.
  const std::string gbk =
      "\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd3\xc3\xd3\xda\xb2\xe2\xca\xd4\xd7\xd6\xb7\xfb\xbc\xaf\xbc\xec\xb2\xe2\xb5\xc4"
      "\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xa3\xac";
  // The declared charset is wrong on purpose. Read as ISO-8859-1, the bytes would come out as
  // Latin letters and symbols, so the Chinese text expected below shows that detection won.
  std::string html = "<html><head><meta charset=\"iso-8859-1\"></head><body><p>";
  for (int i = 0; i < 6; ++i) html += gbk;
  html += "</p></body></html>";
  TempDir dir;
  ParseResult result = parse_html_file(dir.write("legacy.html", html));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->plain_text.starts_with("这是一个用于测试字符集检测的中文文本，")) << result->plain_text;
}

// Tags nested past the guard's depth are left out before the tree is
// built; text stays, and a page of unclosed paragraphs is not deep.
TEST(ParseHtmlFile, DeepNestingIsFlattened) {
  // The two div cases bracket the default depth: after 400 open divs an h2 still starts a section,
  // after 600 its tag is gone and "inner" becomes text under "Top". Paragraphs do not add up
  // because each <p> closes the one before. The divs inside the script must not count either, or
  // the h1 after them would lose its section.
  struct Case {
    const char* name;
    std::string html;
    std::string plain_text;
    std::vector<std::string> titles;
  } cases[] = {
      {"twenty thousand open spans", repeated("<span>", 20000) + "deep", "deep", {"正文"}},
      {"heading beyond the depth is text", "<h1>Top</h1>" + repeated("<div>", 600) + "<h2>inner</h2>after",
       "Top inner after", {"Top"}},
      {"closed nesting stays structured", repeated("<div>", 400) + "<h2>kept</h2>" + repeated("</div>", 400) + "tail",
       "kept tail", {"kept"}},
      {"tag left open at the end", repeated("<div>", 600) + "text<span class=\"x", "text", {"正文"}},
      {"unclosed paragraphs", repeated("<p>w", 2000), repeated("w ", 1999) + "w", {"正文"}},
      {"script content is not markup", "<script>" + repeated("<div>", 1000) + "</script>" + repeated("<b>", 10) + "<h1>H</h1>",
       "H", {"H"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_html_file(dir.write("deep.html", c.html));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    EXPECT_EQ(section_titles(*result), c.titles) << c.name;
  }
}

// The depth of the tree the HTML tree builder makes of a page.
std::size_t builder_depth(const std::string& html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::size_t deepest = 0;
  // An explicit stack is used instead of recursion, so a very deep tree cannot exhaust the call
  // stack. The root counts as depth 1.
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{output->root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    // v is a union, so v.element may be read only once the type is known. Text nodes still count
    // as a level, but have no children to visit.
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) stack.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  // The nodes belong to output, so it is released only after the walk; the result is a plain
  // number.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return deepest;
}

// Markup in front of deep nesting must not hide it from the guard: what the
// builder nests stays within (a small multiple of) the guard's depth
// whatever comes first, and pages the builder does not nest are left alone.
TEST(TreeBuilderGuard, NothingInFrontHidesTheNesting) {
  const std::string divs = repeated("<div>", 5000) + "x";
  // Each prefix could make a simple scanner skip or miscount the tags behind it. For example,
  // <!--> is already a complete comment, so the divs after it are real tags, not text up to the
  // next -->. Inside svg and math, names such as title or script do not start raw text, so their
  // content is markup. A quote in an attribute name or an unquoted value is an ordinary character,
  // and the next '>' ends the tag.
  struct Case {
    const char* name;
    std::string html;
  } deep[] = {
      {"abruptly closed comment", "<!-->" + divs + "<!-- -->"},
      {"abruptly closed comment with dash", "<!--->" + divs + "-->"},
      {"comment closed by --!>", "<!-- a --!>" + divs + "-->"},
      {"svg title", "<svg><title>" + divs + "</title></svg>"},
      {"svg textarea", "<svg><textarea>" + divs + "</textarea></svg>"},
      {"math style", "<math><style>" + divs + "</style></math>"},
      {"svg script", "<svg><script>" + divs + "</script></svg>"},
      {"end tags of elements never opened", repeated("<div></span>", 5000)},
      {"end tag blocked by a scope marker", repeated("<div><object></div></object>", 5000)},
      {"formatting elements reopened", repeated("<div><b id=k></div>", 3000)},
      {"implicitly closed names nest in svg", "<svg>" + repeated("<td><div>", 5000)},
      {"quote inside an attribute name", "<b x'>" + divs + "'>"},
      {"quote inside an unquoted value", "<b x=a\">" + divs + "\">"},
      {"name that only starts like script", "<script_x>" + divs + "</script>"},
      {"doctype with a quoted '>'", "<!DOCTYPE html \">" + divs + "\">"},
  };
  for (const auto& c : deep) {
    // The guard changes its argument, so it works on a copy, and builder_depth then measures the
    // guarded text.
    std::string html = c.html;
    EXPECT_TRUE(guard_tree_builder_input(html)) << c.name;
    // Twice the limit leaves room for elements the builder adds by itself, such as html and body.
    EXPECT_LE(builder_depth(html), 2 * kMaxHtmlNesting) << c.name;
  }
  // These pages hold thousands of tags but stay shallow, because elements are closed, closed
  // implicitly or self-closing in svg, or because the tags are only text in a comment or textarea.
  // The guard must return false for them.
  const std::string flat[] = {
      "<svg>" + repeated("<path d=\"M0 0\"/>", 2000) + "</svg>" + repeated("<span>a</span>", 2000),
      repeated("<svg><g><circle r=\"1\"></circle></g></svg><p>text", 2000),
      repeated("<!-- <div> -->", 2000) + repeated("<p>w", 2000),
      "<textarea>" + repeated("<div>", 2000) + "</textarea>",
      repeated("<div><b>bold</b><ul><li>one<li>two</ul></div>", 2000),
  };
  for (const auto& html : flat) {
    std::string copy = html;
    EXPECT_FALSE(guard_tree_builder_input(copy)) << html.substr(0, 60);
  }
}

// What the guard keeps and leaves out, tag by tag, at a small depth: names
// compare as the tokenizer compares them (ASCII case folded, other bytes
// as they are), quoted values hide '>' and end tags, and a tag never
// closed runs to the end of the page.
TEST(TreeBuilderGuard, LeavesOutExactlyTheTagsPastTheDepth) {
  // A tag past the depth is replaced by one space: at depth 3 the fourth div goes and "x" follows
  // a space. With "<div><b></div><i><u>x" at depth 2, </div> releases the div but b stays counted,
  // so i is the second level and u is left out; an added </b> brings the count back to zero and
  // both fit. In the case of the ASCII prefix, </div> does not close <div标题>, and both later tags
  // turn into spaces.
  struct Case {
    const char* name;
    std::string html;
    std::size_t depth;
    std::optional<std::string> flattened;  // nullopt: left as it is
  } cases[] = {
      {"past the depth", "<div><div><div><div>x", 3, "<div><div><div> x"},
      {"end tags in any case close", "<DIV><Div></div></dIV><div><div>x", 2, std::nullopt},
      {"quoted '>' in values", "<div title=\"a>b\"><div title='c>d'><div>x", 2, "<div title=\"a>b\"><div title='c>d'> x"},
      {"other quote inside a value", "<div x=\"a'b\"><div y='c\"d'><div>z", 2, "<div x=\"a'b\"><div y='c\"d'> z"},
      {"end tag inside a quoted value", "<div><div a=\"></div>\">y", 1, "<div> y"},
      {"tag never closed", "<div><div><div class=\"x", 2, "<div><div> "},
      {"'<' before a CJK letter is text", "<标题><标题><标题>文", 0, std::nullopt},
      {"names with CJK letters", "<div标题><div标题><div标题>文", 2, "<div标题><div标题> 文"},
      {"CJK names close their own", "<div标题></div标题><div标题></DIV标题><div标题>x", 1, std::nullopt},
      {"a CJK name is not its ASCII prefix", "<div标题></div><div>x", 1, "<div标题>  x"},
      {"raw text ends at its end tag in any case", "<SCRIPT>x</ScRiPt><div><div>y", 1, "<SCRIPT>x</ScRiPt><div> y"},
      {"formatting closed in passing stays counted", "<div><b></div><i><u>x", 2, "<div><b></div><i> x"},
      {"its own end tag releases it", "<div><b></div></b><i><u>x", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    // Only the depth is set, the other limits keep their defaults. The return value must agree
    // with whether the text changed.
    EXPECT_EQ(guard_tree_builder_input(html, {.max_depth = c.depth}), c.flattened.has_value()) << c.name;
    EXPECT_EQ(html, c.flattened.value_or(c.html)) << c.name;
  }
}

// A tag keeps its first attributes; the rest of it goes, its end stays, and
// nothing around it changes.
TEST(TreeBuilderGuard, KeepsTheFirstAttributesOfATag) {
  // With a limit of 2, everything after the second attribute becomes a single space before the end
  // of the tag. That space matters for "<g a b=1 c/>": without it, "b=1/>" would be read as the
  // value "1/" and the tag would no longer close itself. A tag that never ends gets no space.
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> guarded;  // nullopt: left as it is
  } cases[] = {
      {"at the count", "<p a b>x</p>", std::nullopt},
      {"names", "<p a b c d>x</p>", "<p a b >x</p>"},
      {"values of every kind", "<p a=1 b='2' c=\"3\" d=4>x", "<p a=1 b='2' >x"},
      {"quoted '>' in a value left out", "<p a b c=\">\">x", "<p a b >x"},
      {"self-closing stays so", "<svg><g a b=1 c/>x", "<svg><g a b=1 />x"},
      {"end tags too", "<p>x</p a b c>y", "<p>x</p a b >y"},
      {"raw text start and end tags", "<script a b c>1<2</script d e f>y", "<script a b >1<2</script d e >y"},
      {"a tag never closed", "<p>x<p a b c d", "<p>x<p a b"},
      {"slashes between attributes", "<p a/b/c/d>x", "<p a/b >x"},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    EXPECT_EQ(guard_tree_builder_input(html, {.max_attributes = 2}), c.guarded.has_value()) << c.name;
    // Where no guarded text is given, the input itself is expected back unchanged.
    EXPECT_EQ(html, c.guarded.value_or(c.html)) << c.name;
  }
}

// One tag of tens of thousands of distinct attributes: the builder sees no
// more of them than the bound, and the text after the tag is read.
TEST(ParseHtmlFile, ReadsTheTextAfterATagOfManyAttributes) {
  TempDir dir;
  std::string tag = "<p";
  // The names must differ, because the tokenizer drops repeated attributes and the count below
  // would then prove nothing. The tag is left open so that both pages can add their own ending.
  for (int i = 0; i < 40000; ++i) tag += fmt::format(" a{:x}", i);
  ParseResult result = parse_html_file(dir.write("attributes.html", tag + ">before</p><h1>Heading</h1><p>END</p>"));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->plain_text, "before Heading END");
  std::string guarded = tag + ">x";
  EXPECT_TRUE(guard_tree_builder_input(guarded));
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, guarded.data(), guarded.size());
  // The builder always creates head and body, so body is the second child of html even though the
  // page names neither, and p is the first child of body.
  const GumboNode* body = static_cast<const GumboNode*>(output->root->v.element.children.data[1]);
  const GumboNode* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  // Equality, not just an upper bound: the guard keeps as many attributes as the limit allows.
  EXPECT_EQ(p->v.element.attributes.length, kMaxHtmlAttributes);
  // body and p point into output, so it may be destroyed only after the last check.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

TEST(ParseHtmlFile, TextIsValidUtf8) {
  TempDir dir;
  // The builder turns this reference into a lone byte 0xBB.
  ParseResult result = parse_html_file(dir.write("ref.html", "&#xBBBBBBBB"));
  ASSERT_TRUE(result) << testing::outcome(result);
  // EF BF BD is U+FFFD, the replacement character, encoded as UTF-8.
  EXPECT_EQ(result->plain_text, "\xEF\xBF\xBD");
  // Attribute values reach the text by way of the image rendering, so the same reference is tried
  // there as well.
  ParseResult in_attribute = parse_html_file(dir.write("alt.html", "<img alt=\"&#xBBBBBBBB\">"));
  ASSERT_TRUE(in_attribute);
  EXPECT_EQ(in_attribute->plain_text, "[图: \xEF\xBF\xBD]");
}

TEST(ParseHtmlFile, MissingFileIsIoError) {
  EXPECT_EQ(testing::outcome(parse_html_file("/nonexistent-dir/x.html")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
