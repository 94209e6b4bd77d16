#pragma once
// The engine's first standard-output line: {"port":P,"token":"T"}. The reader is lenient about
// form (member order, extra members, array form) and strict about values, so a stray line on the
// engine's output never makes it look ready with a wrong address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_child/engine_info.hpp"

namespace velmora::desktop {

struct Handshake {
  std::uint16_t port = 0;
  std::string token;
};

// Nothing when the line is not a valid handshake.
std::optional<Handshake> parseHandshake(std::string_view line);

EngineInfo engineInfoFor(const Handshake& handshake);

}  // namespace velmora::desktop
