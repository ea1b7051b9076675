// The sign-up captcha: a short code drawn as an SVG picture, answered as a
// data address an image element shows.
#pragma once

#include <string>

namespace kw::platform_server {

struct Captcha {
  std::string answer;      // digits the user types
  std::string image_data;  // "data:image/svg+xml;base64,..."
};

Captcha make_captcha();

}  // namespace kw::platform_server
