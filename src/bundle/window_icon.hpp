#pragma once
// The default window icon, compiled in from icons/32x32.png (32 x 32 pixels, 8-bit RGBA).
#include <span>

namespace velmora::desktop {

std::span<const unsigned char> windowIconPng();

}  // namespace velmora::desktop
