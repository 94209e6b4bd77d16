#pragma once
// Where the panel sits and how large it is. Screens here have no camera housing, so the panel is
// a strip at the top centre of the work area: 180 wide, 28 high with something to show and 3
// without; expanded it is a 380 × 360 card. Sizes are in logical pixels (points).
#include "notch/wire_records.hpp"

namespace velmora::desktop::notch {

inline constexpr double kPlainWidth = 180;
inline constexpr double kStripWithContent = 28;
inline constexpr double kStripWithoutContent = 3;
inline constexpr double kExpandedMinWidth = 380;
inline constexpr double kExpandedHeight = 360;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Placement {
  Area frame;
  NotchGeometry geometry;
};

Placement placeInWorkArea(const Area& workArea, bool expanded, bool content);

}  // namespace velmora::desktop::notch
