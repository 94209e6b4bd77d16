/*
 * Lifts the soft open-file limit to the hard one; runEngineMode sizes the server's connection cap
 * from the result.
 */
#include "app/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstdint>

#include "core/base/log.hpp"

namespace velmora {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // limit changes only on success, so after a refused raise the old soft value is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
    else
      logf("could not raise the open file limit above {}", static_cast<unsigned long long>(limit.rlim_cur));
  }
  if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace velmora
