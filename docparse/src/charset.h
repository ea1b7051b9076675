// Decoding of bytes the caller hands over: valid UTF-8 without a byte
// order mark becomes the text without a copy.
#pragma once

#include <string>

#include "docparse/text.h"

namespace kw::docparse {

DecodedText decode_text_owned(std::string&& bytes);

}  // namespace kw::docparse
