// Base64 (standard alphabet, padded) over OpenSSL's block codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw {

std::string base64_encode(std::string_view bytes);
// None for text that is not padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kw
