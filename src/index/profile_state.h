// The active data profile: its key and its folder, each behind its own
// lock. Both are set together when a profile becomes active and cleared
// together when it is unloaded; both are empty before the first sign-in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/guarded.h"

namespace kw {

struct ProfileState {
  Guarded<std::optional<std::string>> key;
  Guarded<std::optional<std::filesystem::path>> dir;
};

}  // namespace kw
