// Secrets that an outside reply may quote back (a vendor's error echoing the
// key it was sent) are blotted out before the text goes any further.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// `text` with every copy of `api_key` (when it is long enough to be a key)
// and every bearer token ("Bearer <token>", any case) replaced by "***".
std::string redact_secrets(std::string text, std::string_view api_key);

}  // namespace kw
