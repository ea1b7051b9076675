/*
 * Holds the list of browser origins that may call a local server and checks each request's Origin
 * header against it. The window's own origin goes in first and stays first, which named() relies
 * on to leave it out.
 */
#include "http/page_origins.h"

#include <algorithm>

namespace kw::http {

PageOrigins::PageOrigins(std::string_view listed) {
  origins_.emplace_back(kWindowOrigin);
  while (!listed.empty()) {
    size_t end = listed.find_first_of(" ,");
    // An empty piece, as between the comma and the space of "a, b", is dropped by add.
    add(listed.substr(0, end));
    if (end == std::string_view::npos) break;
    listed.remove_prefix(end + 1);
  }
}

void PageOrigins::add(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (origin.empty() || allows(origin)) return;
  origins_.emplace_back(origin);
}

bool PageOrigins::allows(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::vector<std::string> PageOrigins::named() const { return {origins_.begin() + 1, origins_.end()}; }

bool PageOrigins::admit(const Request& req, Response& res) const {
  if (!req.has_header("Origin")) return true;
  std::string origin = req.get_header_value("Origin");
  if (!allows(origin)) return false;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
  return true;
}

}  // namespace kw::http
