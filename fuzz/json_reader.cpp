// The JSON reader: any text is a value or a refusal; a value written out
// reads back as the same value.
#include <cstdio>
#include <cstdlib>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kw::json::parse(text);
  if (!value) {
    (void)value.error().text();
    return 0;
  }
  std::string written = kw::json::to_text(*value);
  auto again = kw::json::parse(written);
  if (!again || !(*again == *value)) {
    std::fprintf(stderr, "written value does not read back: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
