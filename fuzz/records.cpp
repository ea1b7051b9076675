// Record decoding at the command boundary: a record of every field kind
// read from any text (the text form and the value form) is a record or a
// refusal, and a record read once writes out to text that reads back as
// the same record.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "records/record.h"

namespace {

using kw::records::field;

struct Item {
  std::string name;
  std::optional<std::uint64_t> size;
  static constexpr std::string_view record_name = "Item";
  static auto fields() { return std::tuple{field("name", &Item::name), field("size", &Item::size).omit_none()}; }
  bool operator==(const Item&) const = default;
};

// Byte payloads are read only.
struct Upload {
  std::string file_name;
  kw::records::Bytes bytes;
  static constexpr std::string_view record_name = "Upload";
  static auto fields() { return std::tuple{field("fileName", &Upload::file_name), field("bytes", &Upload::bytes)}; }
};

struct Request {
  std::string id;
  std::optional<std::string> parent;
  std::int32_t count = 0;
  std::uint32_t port = 0;
  double score = 0;
  float weight = 0;
  bool flag = true;
  std::vector<Item> items;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> limit;
  static constexpr std::string_view record_name = "Request";
  static auto fields() {
    using R = Request;
    return std::tuple{field("id", &R::id),
                      field("parent", &R::parent).reach(),
                      field("count", &R::count).otherwise(7),
                      field("port", &R::port).otherwise(0),
                      field("score", &R::score).otherwise(0.0),
                      field("weight", &R::weight).otherwise(0.0f),
                      field("flag", &R::flag).otherwise(true),
                      field("items", &R::items).otherwise({}),
                      field("tags", &R::tags).omit_none(),
                      field("limit", &R::limit)};
  }
  bool operator==(const Request&) const = default;
};

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = kw::records::from_json_text<Request>(text);
  (void)kw::records::from_json_text<Upload>(text);
  if (auto value = kw::json::parse(text)) {
    (void)kw::records::Kind<Request>::from_value(*value);
    (void)kw::records::Kind<Upload>::from_value(*value);
  }
  if (!from_text) {
    (void)from_text.error().text();
    return 0;
  }
  // A 32-bit field takes the nearest float, which past its range is an
  // infinity; infinities are written as null, which a required number field
  // refuses. Such a record cannot come back, by the rules of both sides.
  if (!std::isfinite(from_text->weight)) return 0;
  std::string written = kw::records::to_json_text(*from_text);
  auto again = kw::records::from_json_text<Request>(written);
  if (!again) fail("written record does not read back", written);
  if (kw::records::to_json_text(*again) != written) fail("written record reads back different", written);
  return 0;
}
