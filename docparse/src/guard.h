// The library's boundary: whatever a third-party reader throws (pugixml,
// poppler, the standard library's allocation failure) becomes the
// parser's own error value and never reaches the caller.
#pragma once

#include <exception>

#include "docparse/document.h"

namespace kw::docparse {

template <class Parse>
ParseResult guarded(DocParseErrorKind kind, Parse&& parse) noexcept {
  try {
    return parse();
  } catch (const std::exception& e) {
    return kw::err(DocParseError::of(kind, e.what()));
  } catch (...) {
    return kw::err(DocParseError::of(kind, "unexpected failure in the reader"));
  }
}

}  // namespace kw::docparse
