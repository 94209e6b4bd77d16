#pragma once
// The hash behind the packaged-file table. The packer and the lookup must agree on it, so it
// lives in one header: FNV-1a over the path, seeded.
#include <cstdint>
#include <string_view>

namespace velmora::desktop {

constexpr std::uint64_t assetHash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final mix so that nearby seeds spread well.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace velmora::desktop
