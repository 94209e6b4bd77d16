#include "assistant/assistant_service.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

void AssistantService::generate(http::ResponseWriter& w, http::Request&) {
  http::respondError(w, Error{"Zorvi is not available in this version of the engine yet."});
}

}  // namespace velmora::assistant
