// The text one document keeps at most. A search index and a summary have
// no use for more, and a file of a few hundred kilobytes can inflate to
// hundreds of megabytes of text, which would otherwise be held several
// times over (the parts, the sections, the document text, the answer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw::docparse {

inline constexpr std::size_t kMaxDocumentTextBytes = 10u << 20;
// Ends a text that was cut.
inline constexpr std::string_view kTextCutMarker = "…(已截断)";

// What is left of one document's text budget. Appends keep what fits, cut
// between two UTF-8 sequences, and end the cut text with the marker; the
// marker is within the budget.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes = kMaxDocumentTextBytes)
      : left_(bytes > kTextCutMarker.size() ? bytes - kTextCutMarker.size() : 0) {}

  // Appends as much of `text` (which may be malformed UTF-8) as fits;
  // false once nothing more fits.
  bool append(std::string& out, std::string_view text);
  bool append(std::string& out, char c) { return append(out, std::string_view(&c, 1)); }
  bool cut() const { return cut_; }

 private:
  std::size_t left_;
  bool cut_ = false;
};

}  // namespace kw::docparse
