#pragma once
// The engine's address and token as the mail window receives them from the `engine` command.
#include <string>

namespace velmora::desktop {

struct EngineInfo {
  std::string url;    // "http://127.0.0.1:" and the port
  std::string token;  // the engine's bearer token, as it gave it

  bool operator==(const EngineInfo&) const = default;
};

// {"url":...,"token":...} in that order.
std::string engineInfoJson(const EngineInfo& info);

}  // namespace velmora::desktop
