// The empty presentation that `create` writes: 16:9 (12192000 x 6858000
// EMU), one slide master with a theme and three layouts (Title Slide,
// Title and Content, Blank), no slides.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace kw::docwright {

// Refuses to replace an existing file.
Status create_presentation(const std::filesystem::path& path);

}  // namespace kw::docwright
