// Secrets that an outside reply may quote back (a vendor's error echoing the
// key it was sent) are blotted out before the text goes any further.
//
// Every server path that passes an upstream text on goes through
// redact_secrets, and in this order:
//  1. The text is read as its reader will read it: JSON escapes ("\u0073k",
//     "\/") and then percent-escapes ("%73k") count as the characters they
//     stand for, so a key written with escapes, or partly so, is found as
//     surely as a plain one, in a raw JSON text or in a decoded message alike.
//  2. Secrets are the key itself, any run of 8 or more of its characters (a
//     key masked in the middle still shows its ends), the key in Base64 (at
//     any of the three alignments it may have inside a longer encoded text,
//     such as "Bearer <key>" encoded, in either alphabet) and every bearer
//     token.
//  3. Only then is it cut to its limit, so that no key straddling the limit
//     leaves a piece of itself behind.
// A streamed text is redacted as the whole it makes (StreamRedactor): a key
// split over two pieces is found as surely as one in a single piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// `text` with every secret of `api_key` (when it is long enough to be a
// key) and every bearer token ("Bearer <token>", any case) replaced by
// "***", then, when longer than `limit` bytes, cut to at most `limit` bytes
// at a character boundary and ended with "…".
std::string redact_secrets(std::string_view text, std::string_view api_key, size_t limit = SIZE_MAX);

// What the key alone decides of the secrets (its Base64 forms, its runs):
// worked out once per key, not again for every piece of a stream.
struct RedactKey {
  explicit RedactKey(std::string api_key);

  std::string key;
  std::vector<std::string> base64;
  std::vector<std::uint64_t> runs;  // sorted
  bool run_starts[256] = {};        // bytes a run may begin with
};

// A text that arrives in pieces, redacted as the text they join into. What
// push() answers holds no secret and no start of one that a later piece
// could finish: such a tail is held back until the text shows what it is,
// and finish() answers what is left at the end. The answers joined are
// redact_secrets of the pieces joined (a secret that runs on past what was
// already answered is blotted once, where it began).
class StreamRedactor {
 public:
  explicit StreamRedactor(std::string api_key = {}) : key_(std::move(api_key)) {}

  std::string push(std::string_view piece);
  std::string finish();

 private:
  RedactKey key_;
  // The end of what was answered (kept for a secret that runs on into what
  // follows), then what is held back.
  std::string raw_;
  size_t answered_ = 0;  // raw_[0, answered_) was answered
};

}  // namespace kw
