#pragma once
// The one keychain every keychain operation of the process goes through. It is the session's
// Secret Service unless start-up switches the whole process to the in-memory keychain (demo mode).
#include <memory>

#include "core/keys/keychain.hpp"

namespace velmora {

// The keychain currently in use; the Secret Service one is built on first use.
std::shared_ptr<Keychain> processKeychain();

// From now on every keychain operation of the process uses one fresh, empty in-memory keychain.
void useMemoryKeychain();

// Replaces the process keychain (tests); nullptr goes back to the Secret Service.
void setProcessKeychain(std::shared_ptr<Keychain> keychain);

}  // namespace velmora
