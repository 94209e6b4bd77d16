/*
 * Starts GMime through call_once, so concurrent first callers wait until initialisation has
 * finished.
 */
#include "core/mime/gmime_handles.hpp"

#include <mutex>

namespace velmora::gmime {

void ensureStarted() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace velmora::gmime
