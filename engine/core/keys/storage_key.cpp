#include "core/keys/storage_key.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/encoding/encoding.hpp"
#include "core/keys/process_keychain.hpp"
#include "core/random/random.hpp"

namespace velmora {

namespace {

// What the user reads when the engine cannot start (the window shows it): what is wrong and what
// to do about it, in the product's words.
constexpr const char* kKeyMissingWithDatabase =
    "The key to Brisel's mail on this computer is missing from the keyring. Restore the keyring from a "
    "backup before starting Brisel again; the mail is left as it is until then.";
constexpr const char* kKeyringLocked =
    "This computer's keyring is locked, so Brisel cannot read the key to its mail. Unlock the keyring "
    "and start Brisel again.";
constexpr const char* kKeyNotSaved =
    "Brisel could not save the key to its mail in this computer's keyring. Check that the keyring is "
    "unlocked and start Brisel again.";
constexpr const char* kKeyringUnreachable =
    "Brisel could not read the key to its mail from this computer's keyring. Start Brisel in a session "
    "with a keyring.";
constexpr const char* kKeyInvalid =
    "The key to Brisel's mail in this computer's keyring is damaged. Restore the keyring from a backup "
    "before starting Brisel again.";

// True only when the look-up proves there is no database; a failed look-up counts as "maybe".
bool databaseAbsent(const std::string& dataDir) {
  struct stat st {};
  std::string path = dataDir + "/velmora.db";
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> createKey(const std::string& dataDir, Keychain& keychain) {
  if (!databaseAbsent(dataDir)) return fail(kKeyMissingWithDatabase);
  std::vector<uint8_t> key(kStorageKeySize);
  if (auto ok = randomBytes(key); !ok) return fail(ok.error());
  std::string text = hexEncode(key);
  if (auto saved = keychain.write(kKeychainService, kStorageKeyAccount, text); !saved)
    return fail(saved.error().is(kKeychainLocked) ? kKeyringLocked : kKeyNotSaved);
  return text;
}

}  // namespace

Result<std::vector<uint8_t>> storageKey(const std::string& dataDir) { return storageKey(dataDir, *processKeychain()); }

Result<std::vector<uint8_t>> storageKey(const std::string& dataDir, Keychain& keychain) {
  Result<std::string> text = keychain.read(kKeychainService, kStorageKeyAccount);
  if (!text) {
    // A locked keyring may hold the key: it is never answered by a new key, nor taken for a lost one.
    if (text.error().is(kKeychainLocked)) return fail(kKeyringLocked);
    if (!text.error().is(kKeychainItemMissing)) return fail(kKeyringUnreachable);
    text = createKey(dataDir, keychain);
    if (!text) return fail(text.error());
  }
  auto key = hexDecode(*text);
  if (!key || key->size() != kStorageKeySize) return fail(kKeyInvalid);
  return std::move(*key);
}

}  // namespace velmora
