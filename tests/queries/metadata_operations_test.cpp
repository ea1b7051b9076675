/*
 * Checks how metadata operations are logged, how their kind and domain names are parsed, how text
 * is quoted for diagnostics, and how resources are selected by type and party. The log tests write
 * to an IndexFixture and read meta_operations back through log_rows. The selection tests share the
 * SimilarQuery rows and call query_metadata_with_log, which both returns records and leaves a log
 * row behind. Its payload uses the same quoted form that the debug text test spells out.
 */
#include <regex>

#include <gtest/gtest.h>

#include "index_fixture.h"
#include "metadata/operations.h"
#include "metadata/sqlite.h"

namespace kw::metadata {
namespace {

using namespace std::string_literals;

using query::testing::IndexFixture;
using query::testing::Res;

// A meta_operations row as read back by log_rows. The two optional fields are the columns a caller
// may leave out, so a test can tell an absent payload from an empty one.
struct LogRow {
  std::string workspace_id;
  std::optional<std::string> resource_id;
  std::string kind;
  std::optional<std::string> payload;
  std::string created_at;
};

std::vector<LogRow> log_rows(sqlite::Connection& db) {
  // The tests address rows by position, so they rely on id order being the order in which the
  // operations were logged.
  auto s = db.prepare("SELECT workspace_id, resource_id, operation_kind, payload_summary, created_at "
                      "FROM meta_operations ORDER BY id");
  std::vector<LogRow> rows;
  while (*s->step()) {
    rows.push_back({s->get_text(0), s->get_opt_text(1), s->get_text(2), s->get_opt_text(3), s->get_text(4)});
  }
  return rows;
}

TEST(MetaOperationLog, AppendsOneRowWithKindTextAndRfc3339Time) {
  IndexFixture f;
  log_meta_operation(f.db(), "ws", std::nullopt, MetaOperationKind::Filter, std::string("template=by_type hit=0 total=0"));
  log_meta_operation(f.db(), "ws2", std::string("r1"), MetaOperationKind::HygieneDelete, std::nullopt);
  auto rows = log_rows(f.db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].workspace_id, "ws");
  EXPECT_FALSE(rows[0].resource_id);
  EXPECT_EQ(rows[0].kind, "filter");
  EXPECT_EQ(rows[0].payload, "template=by_type hit=0 total=0");
  // The fraction may be missing or have exactly 3, 6 or 9 digits, and the offset must be written
  // +00:00; a trailing Z would not match.
  EXPECT_TRUE(std::regex_match(rows[0].created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << rows[0].created_at;
  EXPECT_EQ(rows[1].resource_id, "r1");
  EXPECT_EQ(rows[1].kind, "hygiene_delete");
  EXPECT_FALSE(rows[1].payload);
}

TEST(MetaOperationLog, FailedInsertIsSwallowed) {
  IndexFixture f;
  // Without its table the insert must fail. Logging is a side task, so the call has to return
  // normally all the same, and reaching the last line is the whole check.
  f.exec("DROP TABLE meta_operations");
  log_meta_operation(f.db(), "ws", std::nullopt, MetaOperationKind::FindSimilar, std::string("x"));
  SUCCEED();
}

TEST(MetadataVocabulary, KindsAndDomainsMatchExactly) {
  // Matching is exact: a capital letter, a trailing space or an empty string each make the parse
  // fail instead of being normalized.
  struct Case {
    std::string text;
    bool is_kind;
  } cases[] = {{"entities.party", true}, {"Entities.party", false}, {"entities ", false},
               {"", false},              {"key_phrases", true},     {"full", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_metadata_kind(c.text).has_value(), c.is_kind) << c.text;
  EXPECT_EQ(parse_metadata_kind("entities.party"), MetadataKind::EntitiesParty);
  EXPECT_EQ(parse_metadata_domain("ai-summary"), MetadataDomain::AiSummary);
  EXPECT_FALSE(parse_metadata_domain("AI-summary"));
  MetadataError e{MetadataError::Kind::Sqlite, "no such table: x"};
  EXPECT_EQ(e.display(), "sqlite error: no such table: x");
}

TEST(MetadataDebugText, EscapesLikeADiagnosticForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"甲方公司", "\"甲方公司\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\nz\0"s, "\"t\\tr\\rn\\nz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.in), c.out);
}

// Five resources whose types, parties, importances and dates differ just enough that each filter
// and sort rule changes the answer. Only a, b, c and e are in the queried workspace.
class SimilarQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add(Res{.id = "a", .name = "a.pdf", .updated_at = "2024-01-01T00:00:00+00:00", .doc_type = "contract"});
    f.add(Res{.id = "b", .name = "b.pdf", .updated_at = "2024-03-01T00:00:00+00:00", .doc_type = "contract"});
    f.add(Res{.id = "c", .name = "c.pdf", .updated_at = "2024-02-01T00:00:00+00:00", .doc_type = "invoice"});
    // Matches the contract type and the Beta Corp party with high importance, so it would appear
    // in the results if the workspace filter were dropped.
    f.add(Res{.id = "d", .workspace = "other", .name = "d.pdf", .doc_type = "contract"});
    // The type is an empty string, not absent, and the default date makes this the newest row in
    // "ws". Its importance of 0.1 still has to put it last.
    f.add(Res{.id = "e", .name = "e.pdf", .doc_type = ""});
    f.metadata("a", "entities.party", R"(["甲方有限公司","Beta Corp"])", 0.9);
    // A second metadata row for the same resource: a must still be listed once.
    f.metadata("a", "full", "{}", 0.9);
    f.metadata("b", "entities.party", R"(["Beta Corp"])", 0.5);
    f.metadata("c", "entities.party", R"(["gamma"])", 0.5);
    f.metadata("d", "entities.party", R"(["Beta Corp"])", 0.9);
    f.metadata("e", "subjects", R"(["x"])", 0.1);
  }
  std::vector<std::string> ids(const std::optional<std::string>& doc_type, std::vector<std::string> parties,
                               int64_t limit = 50) {
    auto r = query_metadata_with_log(MetadataStore{f.db()}, "ws", doc_type, parties, 1.0, 2.0, limit);
    EXPECT_TRUE(r.ok()) << r.error().display();
    // Ids are kept in result order, so the comparisons check sorting as well as selection.
    std::vector<std::string> out;
    if (r) for (const auto& rec : *r) out.push_back(rec.resource_id);
    return out;
  }
  IndexFixture f;
};

TEST_F(SimilarQuery, SelectsByTypeAndEveryPartyOncePerResource) {
  using V = std::vector<std::string>;
  // a leads with 0.9. b and c tie at 0.5, so the later date puts b (March) before c (February),
  // and e follows with 0.1.
  EXPECT_EQ(ids(std::nullopt, {}), (V{"a", "b", "c", "e"}));  // importance, then newest
  EXPECT_EQ(ids(std::string("contract"), {}), (V{"a", "b"}));
  EXPECT_EQ(ids(std::nullopt, {"beta corp"}), (V{"a", "b"}));  // LIKE ignores ASCII case
  // A party matches as part of the stored text, and every given party must match. b holds Beta
  // Corp but not the second name, so only a remains.
  EXPECT_EQ(ids(std::nullopt, {"Beta", "甲方"}), (V{"a"}));
  // An empty type is a real filter that selects the empty doc_type, unlike nullopt, which applies
  // no type filter.
  EXPECT_EQ(ids(std::string(""), {}), (V{"e"}));
  EXPECT_EQ(ids(std::nullopt, {""}), (V{"a", "b", "c"}));  // an empty party needs a party row
  // No stored party contains a percent sign, so this result shows that it acts as a LIKE wildcard
  // and is not taken literally.
  EXPECT_EQ(ids(std::nullopt, {"%"}), (V{"a", "b", "c"}));
  EXPECT_EQ(ids(std::nullopt, {}, 2), (V{"a", "b"}));
}

TEST_F(SimilarQuery, LogsFindSimilarWithDiagnosticPayload) {
  // No resource has this type, yet the call still logs a row with hit=0. The embedded quote checks
  // that the payload escapes its values.
  ids(std::string("合同\"x"), {"Beta", "甲方"});
  ids(std::nullopt, {});
  auto rows = log_rows(f.db());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "find_similar");
  EXPECT_FALSE(rows[0].resource_id);
  EXPECT_EQ(rows[0].payload, "doc_type=Some(\"合同\\\"x\") parties=[\"Beta\", \"甲方\"] hit=0");
  EXPECT_EQ(rows[1].payload, "doc_type=None parties=[] hit=4");
}

TEST_F(SimilarQuery, RecordCarriesTheRowAndFailuresLogNothing) {
  auto r = query_metadata_with_log(MetadataStore{f.db()}, "ws", std::string("invoice"), {}, std::nullopt,
                                   std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].metadata_kind, "entities.party");
  // The fixture's metadata() writes neither a domain nor a model id, so the domain seen here is
  // filled in elsewhere and the model id stays absent.
  EXPECT_EQ((*r)[0].domain, "ai-organize");
  EXPECT_FLOAT_EQ((*r)[0].importance, 0.5f);
  EXPECT_EQ((*r)[0].content_json, R"(["gamma"])");
  EXPECT_FALSE((*r)[0].model_id);

  // Only the metadata table goes; meta_operations remains and could take a row. The count of 1 at
  // the end is the earlier successful query, so the failed one logged nothing.
  f.exec("DROP TABLE resource_metadata");
  auto failed = query_metadata_with_log(MetadataStore{f.db()}, "ws", std::nullopt, {}, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "sqlite error: no such table: resource_metadata");
  EXPECT_EQ(log_rows(f.db()).size(), 1u);
}

}  // namespace
}  // namespace kw::metadata
