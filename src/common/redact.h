// Secrets that an outside reply may quote back (a vendor's error echoing the
// key it was sent) are blotted out before the text goes any further.
//
// Every server path that passes an upstream text on goes through
// redact_secrets, and in this order:
//  1. The text is read as its reader will read it: JSON escapes ("\u0073k",
//     "\/") count as the characters they stand for, so a key written with
//     escapes is found as surely as a plain one, in a raw JSON text or in a
//     decoded message alike.
//  2. Only then is it cut to its limit, so that no key straddling the limit
//     leaves a piece of itself behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

// `text` with every copy of `api_key` (when it is long enough to be a key)
// and every bearer token ("Bearer <token>", any case) replaced by "***",
// then, when longer than `limit` bytes, cut to at most `limit` bytes at a
// character boundary and ended with "…".
std::string redact_secrets(std::string_view text, std::string_view api_key, size_t limit = SIZE_MAX);

}  // namespace kw
