/*
 * Holds the shared keychain behind a mutex; callers get their own shared_ptr, so a swap leaves a
 * keychain already handed out alive.
 */
#include "core/keys/process_keychain.hpp"

#include <mutex>

#include "core/keys/memory_keychain.hpp"
#include "core/keys/secret_service_keychain.hpp"

namespace velmora {

namespace {
std::mutex mu;
std::shared_ptr<Keychain> current;
}  // namespace

std::shared_ptr<Keychain> processKeychain() {
  std::lock_guard lock(mu);
  if (!current) current = std::make_shared<SecretServiceKeychain>();
  return current;
}

// Takes no lock itself: setProcessKeychain locks mu, which is not recursive.
void useMemoryKeychain() { setProcessKeychain(std::make_shared<MemoryKeychain>()); }

void setProcessKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(mu);
  current = std::move(keychain);
}

}  // namespace velmora
