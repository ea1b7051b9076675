/*
 * Builds the catalogue from a built-in JSON text, with the members of catalog.json laid over it,
 * and checks the result before handing it out. load_catalog parses both texts, merges them, then
 * lets read_models and read_tiers fill the lookup lists while it assembles the JSON values for the
 * UI itself. Any failure returns an error text and no Catalog, so a half-filled one never reaches
 * the caller. The two Catalog lookups rely on the shape checked there.
 */
#include "catalog.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "json/reader.h"

namespace kw::platform_server {

namespace {

// Must keep all four top-level members: load_catalog follows the pointers to them without a null
// test, and this text is what guarantees that they exist when the file leaves some out.
constexpr const char* kDefaultCatalog = R"json({
  "models": [
    {"id": "kw-chat", "displayName": "Kestrelwin 对话", "category": "chat",
     "capabilities": ["chat", "tools", "stream"], "upstreamModel": "gpt-4o-mini"},
    {"id": "kw-vision", "displayName": "Kestrelwin 视觉", "category": "chat",
     "capabilities": ["chat", "vision", "stream"], "upstreamModel": "gpt-4o"},
    {"id": "kw-ocr", "displayName": "Kestrelwin OCR", "category": "ocr",
     "capabilities": ["ocr"], "upstreamModel": "gpt-4o-mini"}
  ],
  "defaults": {"chat": "kw-chat", "summary": "kw-chat", "vision": "kw-vision", "ocr": "kw-ocr"},
  "capabilityCatalog": {"version": 1, "capabilities": [
    {"code": "对话:对话", "scenarioId": "chat", "scenarioGroup": "chat", "name": "对话", "displayName": "对话",
     "description": "与模型对话、调用工具", "groupName": "对话", "isCore": true, "defaultEnabled": true, "sortOrder": 10},
    {"code": "识别:视觉理解", "scenarioId": "vision", "scenarioGroup": "recognize", "name": "视觉理解",
     "displayName": "视觉理解", "description": "理解图片内容", "groupName": "识别", "isCore": false,
     "defaultEnabled": true, "sortOrder": 20},
    {"code": "识别:OCR识别", "scenarioId": "ocr", "scenarioGroup": "recognize", "name": "OCR 识别",
     "displayName": "OCR 识别", "description": "识别图片与文档中的文字", "groupName": "识别", "isCore": false,
     "defaultEnabled": true, "sortOrder": 30},
    {"code": "识别:语音识别", "scenarioId": "asr", "scenarioGroup": "recognize", "name": "语音识别",
     "displayName": "语音识别", "description": "把语音转成文字", "groupName": "识别", "isCore": false,
     "defaultEnabled": false, "sortOrder": 40},
    {"code": "识别:视频识别", "scenarioId": "video", "scenarioGroup": "recognize", "name": "视频识别",
     "displayName": "视频识别", "description": "理解视频的画面与声音", "groupName": "识别", "isCore": false,
     "defaultEnabled": false, "sortOrder": 50},
    {"code": "生成:图片生成", "scenarioId": "image", "scenarioGroup": "generate", "name": "图片生成",
     "displayName": "图片生成", "description": "由文字生成图片", "groupName": "生成", "isCore": false,
     "defaultEnabled": false, "sortOrder": 60},
    {"code": "生成:语音合成", "scenarioId": "tts", "scenarioGroup": "generate", "name": "语音合成",
     "displayName": "语音合成", "description": "把文字读出来", "groupName": "生成", "isCore": false,
     "defaultEnabled": false, "sortOrder": 70},
    {"code": "生成:视频生成", "scenarioId": "video-generation", "scenarioGroup": "generate", "name": "视频生成",
     "displayName": "视频生成", "description": "由文字或图片生成视频", "groupName": "生成", "isCore": false,
     "defaultEnabled": false, "sortOrder": 80},
    {"code": "生成:音乐生成", "scenarioId": "music", "scenarioGroup": "generate", "name": "音乐生成",
     "displayName": "音乐生成", "description": "由文字生成音乐", "groupName": "生成", "isCore": false,
     "defaultEnabled": false, "sortOrder": 90}
  ]},
  "tiers": [
    {"id": 1, "priceCents": 600, "tokenAmount": 100000, "bonusTokens": 0},
    {"id": 2, "priceCents": 3000, "tokenAmount": 500000, "bonusTokens": 50000},
    {"id": 3, "priceCents": 9800, "tokenAmount": 1800000, "bonusTokens": 400000},
    {"id": 4, "priceCents": 29800, "tokenAmount": 5600000, "bonusTokens": 2240000}
  ]
})json";

// The origin is put before each error, so the reader can tell a mistake in the built-in text from
// one in the file.
Result<json::Object, std::string> parse_object(std::string_view text, std::string_view origin) {
  auto parsed = json::parse(text);
  if (!parsed) return err(fmt::format("{}: {}", origin, parsed.error().text()));
  if (!parsed->is_object()) return err(fmt::format("{}: 应为 JSON 对象", origin));
  return std::move(parsed->as_object());
}

// Takes a null pointer as well, so the result of a lookup can be passed straight in; an empty text
// does not count.
bool is_text(const json::Value* v) { return v && v->is_string() && !v->as_string().empty(); }

// Splits each model in two: a copy without its upstream name, returned for the UI, and an
// id-to-upstream pair added to the Catalog. The server thus keeps the upstream name to itself.
Result<json::Value, std::string> read_models(const json::Value& models, Catalog& out) {
  if (!models.is_array()) return err(std::string("models 应为数组"));
  json::Array listed;
  for (const json::Value& m : models.as_array()) {
    if (!m.is_object() || !is_text(m.get("id"))) return err(std::string("models 的每一项须有文本 id"));
    json::Object shown;
    for (const auto& [key, value] : m.as_object()) {
      if (key == "upstreamModel") continue;
      shown.set(key, value);
    }
    const json::Value* upstream = m.get("upstreamModel");
    // A model without a usable upstreamModel is sent upstream under its own id. The built-in
    // "kw-chat" maps to "gpt-4o-mini"; without that member it would map to "kw-chat".
    out.upstream_models.emplace_back(m.get("id")->as_string(),
                                     is_text(upstream) ? upstream->as_string() : m.get("id")->as_string());
    listed.push_back(std::move(shown));
  }
  return json::Value(std::move(listed));
}

Result<void, std::string> read_tiers(const json::Value& tiers, Catalog& out) {
  if (!tiers.is_array()) return err(std::string("tiers 应为数组"));
  for (const json::Value& t : tiers.as_array()) {
    // Gives nothing for a member that is missing, not an integer or negative, so one test below
    // covers every way a field can be wrong. Zero is accepted, as the first built-in tier needs
    // for its bonus.
    auto number = [&](const char* key) -> std::optional<int64_t> {
      const json::Value* v = t.get(key);
      if (!v || v->type() != json::Type::Int || v->as_int() < 0) return std::nullopt;
      return v->as_int();
    };
    auto id = number("id"), price = number("priceCents"), amount = number("tokenAmount"), bonus = number("bonusTokens");
    if (!t.is_object() || !id || !price || !amount || !bonus) {
      return err(std::string("tiers 的每一项须有非负整数 id、priceCents、tokenAmount、bonusTokens"));
    }
    out.tiers.push_back(Tier{*id, *price, *amount, *bonus});
  }
  return {};
}

}  // namespace

std::optional<std::string> Catalog::upstream_model(const std::string& id) const {
  // Ids are not checked for duplicates when loaded; the first entry in file order wins.
  for (const auto& [hosted, upstream] : upstream_models) {
    if (hosted == id) return upstream;
  }
  return std::nullopt;
}

bool Catalog::is_core_capability(const std::string& code) const {
  // Needs a Catalog that load_catalog returned: the "capabilities" member is followed without a
  // test, and a default-made Catalog has none.
  for (const json::Value& c : capability_catalog.get("capabilities")->as_array()) {
    const json::Value* core = c.get("isCore");
    // The first entry with this code decides. A missing isCore, or one that is not a boolean,
    // means not core, as does a code that is not listed.
    if (is_text(c.get("code")) && c.get("code")->as_string() == code) return core && core->is_bool() && core->as_bool();
  }
  return false;
}

Result<Catalog, std::string> load_catalog(const std::filesystem::path& data_dir) {
  auto defaults = parse_object(kDefaultCatalog, "built-in catalogue");
  if (!defaults) return err(defaults.error());
  json::Object merged = std::move(*defaults);
  std::filesystem::path file = data_dir / "catalog.json";
  std::ifstream in(file, std::ios::binary);
  // A file that exists but cannot be opened is treated like an absent one, and the built-in
  // catalogue serves alone.
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto custom = parse_object(text, file.string());
    if (!custom) return err(custom.error());
    // The merge replaces whole top-level members and does not look inside them. A file holding
    // only "tiers" keeps the built-in models but drops all four built-in tiers, and a "defaults"
    // with just "chat" loses the summary, vision and ocr entries.
    for (const auto& [key, value] : *custom) merged.set(key, value);
  }
  Catalog out;
  // Looked up only after the merge, so that the pointers lead to the file's members where it has
  // them. A member the file sets to null is still found here and fails its type check below.
  const json::Value* models = merged.find("models");
  const json::Value* defaults_map = merged.find("defaults");
  const json::Value* capabilities = merged.find("capabilityCatalog");
  const json::Value* tiers = merged.find("tiers");
  auto listed = read_models(*models, out);
  if (!listed) return err(fmt::format("{}: {}", file.string(), listed.error()));
  if (!defaults_map->is_object()) return err(fmt::format("{}: defaults 应为对象", file.string()));
  const json::Value* version = capabilities->get("version");
  const json::Value* entries = capabilities->get("capabilities");
  if (!capabilities->is_object() || !version || !version->is_number() || !entries || !entries->is_array()) {
    return err(fmt::format("{}: capabilityCatalog 须有数字 version 与数组 capabilities", file.string()));
  }
  // Each entry needs a code because is_core_capability finds entries by it; the other members go
  // to the UI unchecked.
  for (const json::Value& c : entries->as_array()) {
    if (!c.is_object() || !is_text(c.get("code"))) {
      return err(fmt::format("{}: capabilities 的每一项须有文本 code", file.string()));
    }
  }
  if (auto done = read_tiers(*tiers, out); !done) return err(fmt::format("{}: {}", file.string(), done.error()));
  json::Object platform;
  platform.set("models", std::move(*listed));
  platform.set("defaults", *defaults_map);
  out.platform_catalog = json::Value(std::move(platform));
  out.capability_catalog = *capabilities;
  return out;
}

}  // namespace kw::platform_server
