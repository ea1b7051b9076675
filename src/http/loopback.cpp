/*
 * Accepts a Host value that is a loopback name alone or followed by a colon and one to five
 * digits; "localhost.example" fails at its dot.
 */
#include "http/loopback.h"

namespace kw::http {

bool is_loopback_host(std::string_view host) {
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (!host.starts_with(name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    std::string_view port = rest.substr(1);
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace kw::http
