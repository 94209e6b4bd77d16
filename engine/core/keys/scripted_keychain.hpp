#pragma once
// An in-memory keychain that can be told to fail, so that callers' handling of a locked or
// refusing keychain can be exercised without a real one.
#include <atomic>

#include "core/keys/memory_keychain.hpp"

namespace velmora {

class ScriptedKeychain : public MemoryKeychain {
 public:
  std::atomic<bool> failReads{false};
  std::atomic<bool> failWrites{false};
  // Reads and writes answer as a locked keyring does.
  std::atomic<bool> locked{false};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

  Result<std::string> read(std::string_view service, std::string_view account) override {
    ++reads;
    if (locked) return fail(keychainLocked());
    if (failReads) return fail("keychain read refused");
    return MemoryKeychain::read(service, account);
  }
  Status write(std::string_view service, std::string_view account, std::string_view value) override {
    ++writes;
    if (locked) return fail(keychainLocked());
    if (failWrites) return fail("keychain write refused");
    return MemoryKeychain::write(service, account, value);
  }
};

}  // namespace velmora
