#pragma once

#include <string>

namespace kw {

// A random (version 4) UUID: 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace kw
