#include "core/app/engine_main.hpp"

#include "core/base/log.hpp"

namespace velmora {

int engineMain(int, char**) {
  fatal("the engine is not built yet");
}

}  // namespace velmora
