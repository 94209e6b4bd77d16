#pragma once
// Generic password items addressed by (service, account). Every secret of the engine lives in one.
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora {

// The service name under which every item of this engine is kept.
inline constexpr std::string_view kKeychainService = "dev.velmora.local";

// A missing item is told apart from every other failure (locked, refused, unreachable), because
// callers create what is missing but must never overwrite what they merely could not read.
inline const Sentinel kKeychainItemMissing{"keychain item not found"};

inline Error keychainItemMissing() { return Error::of(kKeychainItemMissing); }

// The keyring that holds (or would hold) the item is locked, or unlocking it was refused: the item
// may well be there, so this is never taken for a missing one.
inline const Sentinel kKeychainLocked{"keychain locked"};

inline Error keychainLocked() { return Error::of(kKeychainLocked); }

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's value, or an error that is kKeychainItemMissing when there is no such item and
  // kKeychainLocked when a locked keyring keeps from telling.
  virtual Result<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its value; kKeychainLocked when the keyring is locked.
  virtual Status write(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Removes the item; kKeychainItemMissing when there was none.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace velmora
