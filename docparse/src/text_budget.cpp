#include "text_budget.h"

namespace kw::docparse {

bool TextBudget::append(std::string& out, std::string_view text) {
  if (cut_) return false;
  if (text.size() <= left_) {
    out.append(text);
    left_ -= text.size();
    return true;
  }
  // Back to the first byte of the sequence that would be split.
  std::size_t end = left_;
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && left_ - end < 3) --end;
  out.append(text.substr(0, end));
  out.append(kTextCutMarker);
  left_ = 0;
  cut_ = true;
  return false;
}

}  // namespace kw::docparse
