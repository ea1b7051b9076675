/*
 * Records the tokens each hosted call used and sums them for an owner, which is an account or,
 * without one, a device. Rows carry the local day as text in year-month-day order, so plain string
 * comparison selects date ranges. The month total and the summary share one owner condition and
 * one month start, so they count the same rows.
 */
#include "usage.h"

#include "store.h"

namespace kw::platform_server {

namespace {

// With an account, its rows count on whatever device they were made. Without one, only the
// device's rows that have no account count, so signed-in usage does not show up after signing out.
// The outer parentheses keep the OR together when callers append further AND conditions.
constexpr const char* kOwner =
    "((?1 IS NOT NULL AND account_id = ?1) OR (?1 IS NULL AND account_id IS NULL AND device_id = ?2))";

// Keeps the first 8 characters, so "2024-05-17" becomes "2024-05-" and then "2024-05-01".
std::string month_start() { return local_day(now_seconds()).substr(0, 8) + "01"; }

}  // namespace

ApiResult<void> record_usage(sqlite::Connection& db, const UsageRow& row) {
  auto done = db.execute(
      "INSERT INTO usage(account_id, device_id, usage_date, model_id, scene, route, prompt_tokens, completion_tokens, "
      "total_tokens) VALUES (?1, ?2, ?3, ?4, ?5, 'official', ?6, ?7, ?8)",
      {sqlite::param(row.account_id), row.device_id, local_day(now_seconds()), row.model_id, row.scene,
       row.prompt_tokens, row.completion_tokens, row.prompt_tokens + row.completion_tokens});
  if (!done) return err(internal_error(done.error()));
  return {};
}

ApiResult<int64_t> month_tokens(sqlite::Connection& db, std::optional<int64_t> account_id, const std::string& device_id) {
  // COALESCE turns the NULL that SUM gives over no rows into 0.
  auto sum = db.query_int(std::string("SELECT COALESCE(SUM(total_tokens), 0) FROM usage WHERE ") + kOwner +
                              " AND usage_date >= ?3",
                          {sqlite::param(account_id), device_id, month_start()});
  if (!sum) return err(internal_error(sum.error()));
  return sum->value_or(0);
}

ApiResult<json::Value> usage_summary(sqlite::Connection& db, std::optional<int64_t> account_id,
                                     const std::string& device_id, int days) {
  std::string today = local_day(now_seconds());
  json::Object by_route{}, by_scene{};
  int64_t month_total = 0, official = 0, custom = 0;
  {
    auto stmt = db.prepare(std::string("SELECT scene, route, SUM(total_tokens) FROM usage WHERE ") + kOwner +
                           " AND usage_date >= ?3 GROUP BY scene, route ORDER BY scene");
    if (!stmt) return err(internal_error(stmt.error()));
    if (auto b = stmt->bind_all({sqlite::param(account_id), device_id, month_start()}); !b) {
      return err(internal_error(b.error()));
    }
    // The query orders by scene, so one scene's routes arrive next to each other and comparing
    // with the last entry is enough to merge them. Rows of 100 official and 40 custom tokens for
    // one scene become a single 140.
    std::vector<std::pair<std::string, int64_t>> scenes;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(internal_error(row.error()));
      if (!*row) break;
      int64_t tokens = stmt->get_int(2);
      month_total += tokens;
      (stmt->get_text(1) == "official" ? official : custom) += tokens;
      std::string scene = stmt->get_text(0);
      if (!scenes.empty() && scenes.back().first == scene) scenes.back().second += tokens;
      else scenes.emplace_back(scene, tokens);
    }
    for (auto& [scene, tokens] : scenes) by_scene.set(scene, tokens);
  }
  by_route.set("official", official);
  by_route.set("custom", custom);
  json::Object month;
  // The day "2024-05-17" gives 2024 * 100 + 5 = 202405.
  month.set("periodYyyymm", int64_t{std::stoll(today.substr(0, 4)) * 100 + std::stoll(today.substr(5, 2))});
  month.set("totalTokens", month_total);
  month.set("byRoute", std::move(by_route));
  month.set("byScene", std::move(by_scene));

  json::Array daily;
  auto stmt = db.prepare(std::string("SELECT usage_date, model_id, scene, route, SUM(prompt_tokens), "
                                     "SUM(completion_tokens), SUM(total_tokens) FROM usage WHERE ") +
                         kOwner +
                         " AND usage_date >= date(?3, ?4) GROUP BY usage_date, model_id, scene, route "
                         "ORDER BY usage_date DESC, model_id, scene");
  if (!stmt) return err(internal_error(stmt.error()));
  // Today counts as one of the days, so 7 binds "-6 days" and 1 binds "-0 days", today alone; days
  // must be at least 1. Starting from the local day keeps SQLite's UTC clock out of the range.
  if (auto b = stmt->bind_all({sqlite::param(account_id), device_id, today, "-" + std::to_string(days - 1) + " days"});
      !b) {
    return err(internal_error(b.error()));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(internal_error(row.error()));
    if (!*row) break;
    json::Object d;
    d.set("usageDate", stmt->get_text(0));
    d.set("modelId", stmt->get_text(1));
    d.set("scene", stmt->get_text(2));
    d.set("route", stmt->get_text(3));
    d.set("promptTokens", stmt->get_int(4));
    d.set("completionTokens", stmt->get_int(5));
    d.set("totalTokens", stmt->get_int(6));
    daily.push_back(std::move(d));
  }
  json::Object out;
  out.set("monthSummary", std::move(month));
  out.set("daily", std::move(daily));
  return json::Value(std::move(out));
}

}  // namespace kw::platform_server
