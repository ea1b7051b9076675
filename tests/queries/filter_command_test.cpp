/*
 * Checks what the filter command adds around the query engine: a per-workspace cooldown after a
 * failure and a cache of earlier results, then the two data types behind them. The fixture runs
 * the command on an in-memory database with a clock the tests set themselves, so a run passes the
 * cooldown first, then the cache, then the engine. Log rows in meta_operations show whether the
 * engine really ran. The later tests drive the cache key, the cache and the JSON reading of
 * requests directly, without a database.
 */
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/filter.h"
#include "common/log.h"
#include "index/app_state.h"
#include "index_fixture.h"
#include "json/reader.h"
#include "queries/stats.h"

namespace kw::commands {
namespace {

using query::FilterRequest;
using query::FilterResult;
using query::FilterTemplate;
using query::testing::Res;
using namespace std::chrono_literals;

// The filter command over an in-memory index, with a clock moved by hand.
class FilterCommand : public ::testing::Test {
 protected:
  // The inner scope gives up the database guard before add() asks for the same lock.
  void SetUp() override {
    auto db = db::open_memory_database();
    ASSERT_TRUE(db.ok());
    {
      auto lock = state.db.lock();
      **lock = std::move(db).value();
    }
    // The lambda reads the fixture's `now` at call time, so assigning `now` in a test moves the
    // time for later runs without sleeping.
    guards.clock = [this] { return now; };
    add(Res{.id = "r1", .name = "one.txt", .doc_type = "memo"});
    add(Res{.id = "r2", .workspace = "ws2", .name = "two.txt", .doc_type = "memo"});
  }

  // The name doubles as rel_path, and no full-text row is written, so tests that need hits use
  // by_type. A failed ASSERT here leaves just this helper; the calling test carries on.
  void add(const Res& r) {
    auto lock = state.db.lock();
    auto& db = ***lock;
    ASSERT_TRUE(db.execute("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, rel_path, created_at, "
                           "updated_at, manifest_path, doc_type) VALUES (?1, ?2, 'file', 'document', ?3, ?3, '', ?4, "
                           "'', ?5)",
                           {sqlite::param(r.id), sqlite::param(r.workspace), sqlite::param(r.name),
                            sqlite::param(r.updated_at), sqlite::param(r.doc_type)})
                    .ok());
  }

  // A completed engine run writes one such row and a cached answer writes none, so the count tells
  // the two apart. A count that can't be read gives -1, which matches no expectation.
  int64_t filter_log_rows() {
    auto lock = state.db.lock();
    auto n = (***lock).query_int("SELECT COUNT(*) FROM meta_operations WHERE operation_kind = 'filter'");
    return n.ok() ? n->value_or(-1) : -1;
  }

  // Looks at whether an entry exists, not at whether its time has run out.
  bool cooling(const std::string& ws) {
    auto cooldowns = guards.cooldowns.lock();
    return (*cooldowns)->contains(ws);
  }
  size_t cached_entries() {
    auto cache = guards.cache.lock();
    return (*cache)->size();
  }

  Result<FilterResult, std::string> run(const FilterRequest& r) { return filter_resources_command(state, r, guards); }

  // With the defaults this matches r1 alone in "ws" and r2 alone in "ws2".
  static FilterRequest by_type(std::string ws = "ws", std::optional<std::string> cursor = std::nullopt,
                               std::optional<int64_t> limit = std::nullopt) {
    return FilterRequest{.workspace_id = std::move(ws), .template_ = FilterTemplate::ByType, .doc_type = "memo",
                         .cursor = std::move(cursor), .limit = limit};
  }
  // The unclosed quote makes the full-text engine report an error. The text must stay longer than
  // two characters, because such short texts go to a description search that doesn't parse quotes.
  static FilterRequest failing(std::string ws = "ws") {
    return FilterRequest{.workspace_id = std::move(ws), .template_ = FilterTemplate::ByParty, .query = "\"broken"};
  }

  AppState state;
  FilterGuards guards;
  MonotonicInstant now{std::chrono::hours(1000)};
};

// The cooldown belongs to the workspace, not to the request: a failed by_party run also blocks a
// valid by_type run.
TEST_F(FilterCommand, FailureStartsACooldownCountedInWholeSeconds) {
  auto first = run(failing());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "sqlite: unterminated string");
  // The remaining time is rounded up to whole seconds: 3500 ms after the failure 11.5 s are left,
  // shown as 12, and at 14999 ms the last millisecond still shows as 1.
  struct Step {
    std::chrono::milliseconds after;  // since the failure
    std::string answer;               // "" when the run goes through to the engine
  } steps[] = {
      {0ms, "fs_filter workspace=ws 处于失败冷却期,还剩 15s 可用"},
      {999ms, "fs_filter workspace=ws 处于失败冷却期,还剩 15s 可用"},
      {3500ms, "fs_filter workspace=ws 处于失败冷却期,还剩 12s 可用"},
      {14999ms, "fs_filter workspace=ws 处于失败冷却期,还剩 1s 可用"},
  };
  // The steps count from this fixed moment. The refused runs in the loop must not restart the
  // cooldown, or the later answers would show 15 again.
  MonotonicInstant failed_at = now;
  for (const auto& s : steps) {
    now = failed_at + s.after;
    auto r = run(by_type());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), s.answer);
  }
  EXPECT_TRUE(run(by_type("ws2")).ok());  // another workspace runs at once
  // At exactly 15 s the block is over, so the end of the period is exclusive.
  now = failed_at + 15s;
  EXPECT_TRUE(run(by_type()).ok());
  EXPECT_FALSE(cooling("ws"));  // a success clears the entry
}

// One failed run must give exactly one record, holding the workspace, the cooldown length and the
// engine's own error text.
TEST_F(FilterCommand, FailureIsLoggedAsAWarning) {
  std::mutex m;
  std::vector<std::string> records;
  // The sink refers to locals of this test by reference, so it must be taken out again before they
  // go away.
  auto previous = log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard l(m);
    records.push_back(fmt::format("{}|{}|{}", static_cast<int>(level), target, message));
  });
  (void)run(failing());
  // Restored ahead of the assertions, since a failing ASSERT returns at once and would leave the
  // sink pointing at dead locals.
  log::set_sink(previous);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            "2|torva_explorer_lib::commands::filter|[fs_filter] workspace=ws 失败,进入 15s 冷却:sqlite: unterminated "
            "string");
}

TEST_F(FilterCommand, FailedRunsAreNotCachedAndACooldownBeatsTheCache) {
  ASSERT_TRUE(run(by_type()).ok());
  (void)run(failing());
  // The one entry is the by_type result; the failure added nothing.
  EXPECT_EQ(cached_entries(), 1u);
  // The same request was cached a moment ago, yet it is refused, which shows that the cooldown is
  // looked at before the cache.
  auto cached_but_cooling = run(by_type());
  ASSERT_FALSE(cached_but_cooling.ok());
  EXPECT_EQ(cached_but_cooling.error(), "fs_filter workspace=ws 处于失败冷却期,还剩 15s 可用");
}

TEST_F(FilterCommand, RepeatedRequestsAreAnsweredFromTheCacheFor300Seconds) {
  auto first = run(by_type());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->total, 1);
  // A fresh query would now count two memos in "ws", so a total of 1 below can come just from the
  // cache.
  add(Res{.id = "r3", .name = "three.txt", .doc_type = "memo"});

  // An age of exactly 300 s is still valid; the extra millisecond further down makes the entry
  // expire and the engine run again.
  now += 300s;
  auto second = run(by_type());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->total, 1);  // stale by design
  EXPECT_EQ(filter_log_rows(), 1);

  now += 1ms;
  auto third = run(by_type());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->total, 2);
  EXPECT_EQ(filter_log_rows(), 2);
}

// Cursor "0" and no cursor start at the same row but still get different keys. Four runs give
// three log rows, because the last one repeats the second.
TEST_F(FilterCommand, CursorAndLimitMakeSeparateEntries) {
  ASSERT_TRUE(run(by_type()).ok());
  ASSERT_TRUE(run(by_type("ws", "0")).ok());
  ASSERT_TRUE(run(by_type("ws", std::nullopt, 50)).ok());
  ASSERT_TRUE(run(by_type("ws", "0")).ok());
  EXPECT_EQ(filter_log_rows(), 3);
}

// Failing to get the database is not treated as a failed query: the error goes back to the caller,
// but the workspace isn't blocked.
TEST_F(FilterCommand, PoisonedDatabaseLockChangesNeitherGuard) {
  state.db.poison_for_test();
  auto r = run(by_type());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "db lock poisoned: poisoned lock: another task failed inside");
  EXPECT_FALSE(cooling("ws"));
  EXPECT_EQ(cached_entries(), 0u);
}

// With both guards unusable the command still works, just without their help: the repeated request
// reaches the engine twice, and a failure doesn't block the next run.
TEST_F(FilterCommand, PoisonedGuardsArePassedOver) {
  guards.cache.poison_for_test();
  guards.cooldowns.poison_for_test();
  ASSERT_TRUE(run(by_type()).ok());
  ASSERT_TRUE(run(by_type()).ok());
  EXPECT_EQ(filter_log_rows(), 2);
  EXPECT_FALSE(run(failing()).ok());
  EXPECT_TRUE(run(by_type()).ok());
}

// The key is the workspace, a bar and the request's JSON with absent fields as null. Values go in
// as given, so limit -5 stays -5 even though the engine treats it as 1.
TEST(FilterCacheKey, WorkspaceAndTheWrittenRequest) {
  EXPECT_EQ(filter_cache_key(FilterRequest{.workspace_id = "w1", .template_ = FilterTemplate::Similar,
                                           .parties = std::vector<std::string>{"甲"}, .amount_min = 1000,
                                           .limit = -5}),
            R"(w1|{"workspaceId":"w1","template":"similar","query":null,"docType":null,"dateFrom":null,)"
            R"("dateTo":null,"parties":["甲"],"amountMin":1000.0,"amountMax":null,"recentDays":null,"cursor":null,)"
            R"("limit":-5})");
}

FilterResult result_with_total(int64_t total) { return FilterResult{.total = total}; }

TEST(FilterResultCacheTest, LeastRecentlyUsedIsEvictedAndReadsRefreshRecency) {
  FilterResultCache cache;
  // Every call uses the same time, so the eviction order has to come from the order of use and not
  // from timestamps.
  MonotonicInstant t{};
  for (size_t i = 0; i < kFilterCacheCapacity; ++i) cache.put(fmt::format("k{}", i), result_with_total(i), t);
  EXPECT_EQ(cache.size(), kFilterCacheCapacity);
  ASSERT_TRUE(cache.get("k0", t));  // k1 is now the least recently used
  cache.put("k0", result_with_total(-1), t);  // replacing evicts nothing
  EXPECT_EQ(cache.size(), kFilterCacheCapacity);
  // The cache is full, so this insert pushes out k1; k0 was saved by the read and the replacement
  // above.
  cache.put("new", result_with_total(999), t);
  EXPECT_EQ(cache.size(), kFilterCacheCapacity);
  EXPECT_FALSE(cache.get("k1", t));
  EXPECT_EQ(cache.get("k0", t)->total, -1);
  EXPECT_EQ(cache.get("new", t)->total, 999);
  EXPECT_TRUE(cache.get("k2", t));
}

TEST(FilterResultCacheTest, EntriesExpireFromWhenTheyWereStored) {
  FilterResultCache cache;
  MonotonicInstant t{};
  cache.put("a", result_with_total(1), t);
  EXPECT_TRUE(cache.get("a", t + 200s));
  EXPECT_TRUE(cache.get("a", t + 300s));  // reading did not renew its age
  // One nanosecond past the limit the read misses and also drops the entry, as the size of 0
  // confirms.
  EXPECT_FALSE(cache.get("a", t + 300s + 1ns));
  EXPECT_EQ(cache.size(), 0u);
  cache.put("b", result_with_total(1), t);
  cache.put("b", result_with_total(2), t + 250s);  // replacing restarts the age
  // Counted from the second put the age is 250 s; counted from the first it would be 500 s and the
  // read would miss.
  EXPECT_EQ(cache.get("b", t + 500s)->total, 2);
}

// A template may be a plain string or a map with one key whose value is null, and names are
// case-sensitive. The array form goes by position and needs all 12 elements, even when the
// trailing ones are null.
TEST(FilterRequestRecord, TemplateFormsAndRefusals) {
  struct Case {
    std::string request;
    std::string outcome;  // the template's name, or the refusal
  } cases[] = {
      {R"({"workspaceId":"w","template":"by_type"})", "by_type"},
      {R"({"workspaceId":"w","template":{"by_recent":null}})", "by_recent"},
      {R"({"workspaceId":"w","template":"BY_TYPE"})",
       "unknown variant `BY_TYPE`, expected one of `by_type`, `by_date`, `by_party`, `by_subject`, `composite`, "
       "`full_text`, `similar`, `by_recent`"},
      {R"({"workspaceId":"w","template":{"by_type":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"workspaceId":"w","template":{}})", "invalid value: map, expected map with a single key"},
      {R"({"workspaceId":"w","template":{"by_type":null,"by_date":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"workspaceId":"w","template":{"nope":null}})",
       "unknown variant `nope`, expected one of `by_type`, `by_date`, `by_party`, `by_subject`, `composite`, "
       "`full_text`, `similar`, `by_recent`"},
      {R"({"workspaceId":"w","template":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"workspaceId":"w","template":null})", "invalid type: null, expected string or map"},
      {R"({"workspaceId":"w"})", "missing field `template`"},
      {R"({"template":"by_type"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","template":"by_type","recentDays":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"workspaceId":"w","template":"by_type","amountMin":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"(["w","full_text",null,null,null,null,null,null,null,null,null,null])", "full_text"},
      {R"(["w","full_text",null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct FilterRequest with 12 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct FilterRequest"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.request);
    // Each text is valid JSON, including the integer one above the int64 maximum, so the refusals
    // come from the record reader and not from the parser.
    ASSERT_TRUE(value.ok()) << c.request;
    auto r = records::Kind<FilterRequest>::from_value(*value);
    std::string outcome = r.ok() ? std::string(query::filter_template_name(r->template_)) : r.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.request;
  }
}

// Unknown keys such as "extra" are ignored and the input order doesn't matter; writing uses a
// fixed field order and spells out absent fields as null.
TEST(FilterRequestRecord, OptionalFieldsReadAsNoneAndWriteAsNull) {
  auto value = json::parse(R"({"template":"by_type","workspaceId":"w","parties":null,"extra":{"x":1},"limit":-5})");
  auto r = records::Kind<FilterRequest>::from_value(*value);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->parties);
  EXPECT_EQ(r->limit, -5);
  EXPECT_EQ(records::to_json_text(*r),
            R"({"workspaceId":"w","template":"by_type","query":null,"docType":null,"dateFrom":null,"dateTo":null,)"
            R"("parties":null,"amountMin":null,"amountMax":null,"recentDays":null,"cursor":null,"limit":-5})");
}

// Null stands for an absent value but still has to be present in the array, so five nulls are
// refused while six elements are read.
TEST(StatsFilterRecord, ArrayFormMustReachEveryField) {
  auto five = records::Kind<query::ResourceStatsFilter>::from_value(*json::parse("[null,null,null,null,null]"));
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().message, "invalid length 5, expected struct ResourceStatsFilter with 6 elements");
  auto six = records::Kind<query::ResourceStatsFilter>::from_value(*json::parse(R"(["file",null,null,null,null,null])"));
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->kind, "file");
}

}  // namespace
}  // namespace kw::commands
