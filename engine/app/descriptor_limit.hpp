#pragma once
// The process's limit on open descriptors. Desktops often start programs with a soft limit of
// 1,024 while allowing far more; every connection, stream and database file takes one.
#include <cstddef>

namespace velmora {

// Raises the soft limit to the hard limit and gives the soft limit now in force (0 when it
// cannot be read).
std::size_t raiseDescriptorLimit();

}  // namespace velmora
