/*
 * Keeps secrets in a map keyed by the (service, account) pair, with one mutex held for the whole
 * of each operation so that threads can share a keychain.
 */
#include "core/keys/memory_keychain.hpp"

namespace velmora {

Result<std::string> MemoryKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return fail(keychainItemMissing());
  return it->second;
}

Status MemoryKeychain::write(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  // operator[] inserts or overwrites, so a second write under the same pair replaces the value.
  items_[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

Status MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (items_.erase({std::string(service), std::string(account)}) == 0) return fail(keychainItemMissing());
  return {};
}

}  // namespace velmora
