// One file format, the input being the whole file: compiled once per
// extension (KW_FUZZ_EXTENSION) and parsed as the program would parse it.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kw::fuzz::check(kw::docparse::parse_document_by_extension(kw::fuzz::write_input("input." KW_FUZZ_EXTENSION, input)));
  return 0;
}
