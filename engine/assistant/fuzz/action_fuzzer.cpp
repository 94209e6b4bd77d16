// A model's action must decode or be refused, and its words and addresses must be read without
// crashing: every address token found lies inside the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "assistant/action_intent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& token : velmora::assistant::addressTokens(text))
    if (token.find('@') == std::string::npos || text.find(token) == std::string::npos) std::abort();
  velmora::assistant::AssistantAction action;
  if (velmora::json::decode(text, action)) {
    (void)velmora::assistant::validZORVIActionIntent(action.instruction, action);
    (void)velmora::assistant::addressTokens(action.to);
  }
  return 0;
}
