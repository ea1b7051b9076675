// Which browser pages may call the companion backend and the platform
// server: only the program's own. Any other program on this machine can
// serve a page on a loopback address (a dev server, a notebook), so a
// loopback origin alone proves nothing; the program that starts a helper
// names the origins of its pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace kw::http {

// The window's page: the embedded UI on its own scheme.
inline constexpr std::string_view kWindowOrigin = "kestrel://localhost";

class PageOrigins {
 public:
  // The window's origin and every origin in `listed` (separated by spaces or
  // commas; a trailing "/" is dropped).
  explicit PageOrigins(std::string_view listed = {});

  void add(std::string_view origin);
  bool allows(std::string_view origin) const;
  // Every origin but the window's, as a starter hands them on.
  std::vector<std::string> named() const;

  // Refuses a request whose Origin is not one of ours (false: the caller
  // answers 403 and runs nothing); lets a request with no Origin, which no
  // browser sent, through; names an admitted origin in the reply's CORS
  // headers.
  bool admit(const Request& req, Response& res) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace kw::http
