/*
 * Turns the vendor fields of a request body into a Vendor, or refuses them with status 400 and a
 * message. read_vendor takes its fields through text_field, so a missing field and one that is not
 * a string both arrive as empty text. Its checks then run in order, and the first that fails
 * decides the answer.
 */
#include "vendor.h"

#include <array>

#include <fmt/format.h>

namespace kw::backend {

namespace {

// The types that speak the OpenAI-compatible protocol, the hosted vendor
// among them (the platform serves it under its /api/v1/ai base).
constexpr std::array kCompatible{"openai", "deepseek", "qwen",   "zhipu",  "moonshot",
                                 "baidu",  "ollama",   "custom", "kestrelwin-platform"};
constexpr std::array kOwnProtocol{"anthropic", "google"};

template <class A>
bool holds(const A& list, std::string_view v) {
  for (std::string_view x : list)
    if (x == v) return true;
  return false;
}

}  // namespace

std::string text_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Result<Vendor, RouteError> read_vendor(const json::Value& body, bool needs_model) {
  Vendor v{text_field(body, "vendorType"), text_field(body, "baseUrl"), text_field(body, "apiKey"),
           text_field(body, "model")};
  if (v.type.empty()) return err(RouteError{400, "vendorType is required"});
  // Tested ahead of the compatible list, so "anthropic" is told why it is refused and does not
  // fall through to the unknown-type answer.
  if (holds(kOwnProtocol, v.type)) {
    return err(RouteError{400, fmt::format("vendorType {} is not supported by torva-backend: it only speaks the "
                                           "OpenAI-compatible API, which {} does not offer",
                                           v.type, v.type)});
  }
  if (!holds(kCompatible, v.type)) return err(RouteError{400, "unknown vendorType: " + v.type});
  if (v.base_url.empty()) return err(RouteError{400, "baseUrl 未填写"});
  if (!(v.base_url.starts_with("http://") || v.base_url.starts_with("https://"))) {
    return err(RouteError{400, "baseUrl must be an http:// or https:// address"});
  }
  if (needs_model && v.model.empty()) return err(RouteError{400, "model id 未指定"});
  // An empty apiKey gets through, as does an empty model when needs_model is false.
  return v;
}

}  // namespace kw::backend
