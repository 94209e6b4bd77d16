#include "notch/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::desktop::notch {

Placement placeInWorkArea(const Area& wa, bool expanded, bool content) {
  double handle = content ? kStripWithContent : kStripWithoutContent;
  double width = kPlainWidth;
  double height = handle;
  if (expanded) {
    width = std::max(width, kExpandedMinWidth);
    height = kExpandedHeight;
  }
  Placement p;
  p.geometry = NotchGeometry{width, height, handle, 0};
  p.frame.width = static_cast<int>(width);
  p.frame.height = static_cast<int>(height);
  // Centred on the work area's top edge (below any top panel of the desktop).
  p.frame.x = wa.x + static_cast<int>(std::floor((wa.width - width) * 0.5));
  p.frame.y = wa.y;
  return p;
}

}  // namespace velmora::desktop::notch
