// The vendor fields of an AI request and what this backend does with them.
//
// Every vendor is reached through the OpenAI-compatible protocol under its
// base address (chat/completions, embeddings, images/generations, ...). The
// vendor types whose own protocol differs are refused by name; a type this
// backend has never heard of is refused with "unknown vendorType: <type>",
// the words the page recognises.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace kw::backend {

struct RouteError {
  int status = 400;
  std::string message;
};

struct Vendor {
  std::string type;
  std::string base_url;
  std::string api_key;
  std::string model;
};

// Reads vendorType, baseUrl, apiKey and (when `needs_model`) model.
Result<Vendor, RouteError> read_vendor(const json::Value& body, bool needs_model);

// The text of a string field, or the empty text.
std::string text_field(const json::Value& body, std::string_view key);

}  // namespace kw::backend
