// Generated input files shared by the benchmarks: a multi-page PDF of plain
// Helvetica text and a large CSV table, both deterministic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kw::bench {

namespace fs = std::filesystem;

// Builds benchmark inputs as whole strings in memory, which write_bytes then puts on disk
// unchanged. make_pdf gathers all object bodies first and lays them out in a second pass, because
// the closing cross-reference table needs the byte offset of each. make_csv appends rows until a
// size is reached. Both seed a local generator with a constant, so repeated calls in one build
// give the same bytes.
inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string pdf_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Parentheses delimit a PDF string literal and the backslash escapes, so each needs a
    // backslash in front.
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A PDF of `pages` pages of 45 lines of Helvetica text each.
inline std::string make_pdf(int pages) {
  std::mt19937 rng(7);
  const char* words[] = {"contract", "invoice", "payment", "delivery", "the", "of", "and", "schedule",
                         "quarterly", "report", "amount", "party", "terms", "annex", "clause", "2024"};
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    // An object's number is its index in objects plus one. Numbers 1 to 3 are taken, so page p is
    // 4 + 2p and its content 5 + 2p (p = 1: 6 and 7); the push order must match.
    kids += fmt::format("{} 0 R ", 4 + 2 * p);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        5 + 2 * p));
    // With 12-point leading, the 45 lines run from y = 750 down to 750 - 44 * 12 = 222, inside the
    // page.
    std::string content = "BT /F1 10 Tf 12 TL 50 750 Td\n";
    for (int line = 0; line < 45; ++line) {
      std::string text;
      for (int w = 0; w < 12; ++w) text += std::string(words[rng() % 16]) + " ";
      content += "(" + pdf_escape(text) + ") Tj T*\n";
    }
    content += "ET\n";
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  // Fills the slot left empty above, since the list of pages is complete only now.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Cross-reference entries must be exactly 20 bytes, hence the zero padding and the space before
  // the newline.
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// Rows of mixed numbers and text until `target` bytes; `chinese` adds a
// column of Chinese text (UTF-8 here; converted to GBK by the caller).
inline std::string make_csv(std::size_t target, bool chinese) {
  std::mt19937 rng(11);
  std::string csv = chinese ? "编号,名称,金额,日期,备注\n" : "id,name,amount,date,note\n";
  const char* names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  const char* notes[] = {"合同已签署", "发票待审核", "付款完成", "交付延期", "季度报告"};
  // The size is tested before each row, so the result can pass target by part of a row.
  for (std::size_t i = 0; csv.size() < target; ++i) {
    csv += fmt::format("{},{},{}.{:02},2024-{:02}-{:02},\"{}\"\n", i, names[rng() % 5], rng() % 100000, rng() % 100,
                       rng() % 12 + 1, rng() % 28 + 1, chinese ? notes[rng() % 5] : "plain note, quoted");
  }
  return csv;
}

}  // namespace kw::bench
