// The raw form of the embedded web UI, as the build generates it
// (src/shell/assets.cmake). Only shell/assets.cpp reads it.
#pragma once

#include <cstddef>

namespace kw::shell::generated {

struct RawAsset {
  const char* key;
  const unsigned char* begin;
  const unsigned char* end;
};

extern const RawAsset kRawAssets[];
extern const size_t kRawAssetCount;

}  // namespace kw::shell::generated
