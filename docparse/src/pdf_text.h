// Text extraction from PDF bytes under a work budget (see pdf.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace kw::docparse {

// The work a document asked for, in the budget's units, against what its
// size allows; and the bytes inflated from its streams.
struct PdfWork {
  std::uint64_t used = 0;
  std::uint64_t allowed = 0;
  std::uint64_t inflated_bytes = 0;
  // The budget ran out: the text ends where reading stopped.
  bool cut = false;
  int pages = 0;
};

// The text of every page, pages separated by form feeds, or why not; past
// the budget, the text read until then. `work`, when given, receives what
// the reading took (also when refused).
kw::Result<std::string, std::string> extract_pdf_text(const std::string& bytes, PdfWork* work = nullptr);

}  // namespace kw::docparse
