// The hosted-model catalogue, the capability catalogue and the recharge
// tiers: read once at start from `catalog.json` in the data folder, or the
// built-in default when the file is absent.
//
// File form: {"models": [{"id", "displayName", "category", "capabilities",
// "upstreamModel"?}], "defaults": {scenario: id}, "capabilityCatalog":
// {"version", "capabilities": [...]}, "tiers": [{"id", "priceCents",
// "tokenAmount", "bonusTokens"}]}; a member left out takes its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace kw::platform_server {

struct Tier {
  int64_t id = 0;
  int64_t price_cents = 0;
  int64_t token_amount = 0;
  int64_t bonus_tokens = 0;
};

struct Catalog {
  json::Value platform_catalog;    // {models, defaults} as the UI reads it
  json::Value capability_catalog;  // {version, capabilities}
  std::vector<Tier> tiers;
  // Hosted model id → the model name sent upstream.
  std::vector<std::pair<std::string, std::string>> upstream_models;

  std::optional<std::string> upstream_model(const std::string& id) const;
  bool is_core_capability(const std::string& code) const;
};

Result<Catalog, std::string> load_catalog(const std::filesystem::path& data_dir);

}  // namespace kw::platform_server
