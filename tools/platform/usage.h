// Hosted-AI usage by day: written after each hosted call, read by the usage
// summary and the device plan figures. Usage belongs to the account a device
// is bound to, else to the device alone.
#pragma once

#include <optional>
#include <string>

#include "api.h"

namespace kw::platform_server {

struct UsageRow {
  std::optional<int64_t> account_id;
  std::string device_id, model_id, scene;
  int64_t prompt_tokens = 0, completion_tokens = 0;
};

ApiResult<void> record_usage(sqlite::Connection& db, const UsageRow& row);
// Tokens used in the current calendar month.
ApiResult<int64_t> month_tokens(sqlite::Connection& db, std::optional<int64_t> account_id, const std::string& device_id);
// {monthSummary, daily} over the last `days` days.
ApiResult<json::Value> usage_summary(sqlite::Connection& db, std::optional<int64_t> account_id,
                                     const std::string& device_id, int days);

}  // namespace kw::platform_server
