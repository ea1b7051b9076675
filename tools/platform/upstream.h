// Requests to the OpenAI-compatible upstream of hosted AI (libcurl).
// The key travels only in the Authorization header and is never logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kw::platform_server {

// POSTs `body` (JSON) to `<base>/chat/completions`. `on_data` gets the reply
// body piece by piece and answers false to stop reading. The result is the
// HTTP status, or the transport's error text.
Result<long, std::string> post_chat_completions(const std::string& base, const std::string& key,
                                                const std::string& body,
                                                const std::function<bool(long status, std::string_view)>& on_data);

}  // namespace kw::platform_server
