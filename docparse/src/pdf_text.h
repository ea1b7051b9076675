// Text extraction from PDF bytes under a work budget (see pdf.cpp).
#pragma once

#include <limits>
#include <string>

#include "common/result.h"

namespace kw::docparse {

// Processor time a document may take, besides its operator budget.
struct PdfCpuAllowance {
  double base_seconds = 0.75;
  double seconds_per_mib = 0.75;

  // No processor-time limit: only operators and glyphs are counted.
  static PdfCpuAllowance unlimited() { return {std::numeric_limits<double>::infinity(), 0}; }
};

// The text of every page, pages separated by form feeds, or why not.
kw::Result<std::string, std::string> extract_pdf_text(const std::string& bytes, const PdfCpuAllowance& cpu = {});

}  // namespace kw::docparse
