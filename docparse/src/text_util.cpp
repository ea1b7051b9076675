/*
 * Builds the single-spaced text that parsers store, and joins sections into one string with titles
 * ahead of their texts. Input must be valid UTF-8, since white space is recognised by code point.
 */
#include "docparse/text.h"

#include "utf8.h"

namespace kw::docparse {

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Starting as if after a space drops leading white space: " a \n b " becomes "a b", its last
  // space removed after the loop.
  bool after_space = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (is_unicode_space(cp)) {
      if (!after_space) out += ' ';
      after_space = true;
    } else {
      out.append(text.substr(start, pos - start));
      after_space = false;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string join_section_texts(const std::vector<DocSection>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const DocSection& section = sections[i];
    if (i > 0) out += ' ';
    if (section.title && !section.title->empty()) {
      out += *section.title;
      out += ' ';
    }
    out += section.text;
  }
  return out;
}

}  // namespace kw::docparse
