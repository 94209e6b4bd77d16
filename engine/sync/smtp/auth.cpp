#include "sync/smtp/auth.hpp"

namespace velmora::smtp {

Result<net::SaslStart> plainAuth::Start() {
  // A NUL would move the boundary between the fields of the message.
  if (username_.find('\0') != std::string::npos || password_.find('\0') != std::string::npos)
    return fail("invalid PLAIN credentials");
  return net::SaslStart{"PLAIN", std::string("\0", 1) + username_ + std::string("\0", 1) + password_};
}

Result<std::string> plainAuth::Next(std::string_view) {
  return fail("unexpected challenge after PLAIN credentials");
}

Result<net::SaslStart> loginAuth::Start() {
  step_ = 0;
  return net::SaslStart{"LOGIN", {}};
}

Result<std::string> loginAuth::Next(std::string_view) {
  // Servers word the prompts differently ("Username:", "User Name"); the order is what counts.
  switch (step_++) {
    case 0: return username_;
    case 1: return password_;
    default: return fail("unexpected challenge after LOGIN credentials");
  }
}

}  // namespace velmora::smtp
