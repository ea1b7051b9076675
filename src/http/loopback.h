// What the three local servers accept as the name they were asked under.
#pragma once

#include <string_view>

namespace kw::http {

// Whether a Host header names this machine by a loopback name: "127.0.0.1"
// or "localhost", with or without a port. A name that resolves here by way
// of someone else's DNS must never reach a route.
bool is_loopback_host(std::string_view host);

}  // namespace kw::http
