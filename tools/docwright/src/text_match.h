// Case-insensitive containment as the office commands test it afterwards:
// both sides fully lower-cased (Unicode default mapping). A query must not
// miss an element the caller would count as a match.
#pragma once

#include <string>
#include <string_view>

namespace kw::docwright {

class Matcher {
 public:
  explicit Matcher(std::string_view needle);
  bool matches(std::string_view haystack) const;

 private:
  std::string needle_;        // as given
  std::string lower_needle_;  // fully lower-cased
  bool ascii_needle_ = true;
};

}  // namespace kw::docwright
