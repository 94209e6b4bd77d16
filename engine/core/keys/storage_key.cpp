#include "core/keys/storage_key.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/encoding/encoding.hpp"
#include "core/keys/process_keychain.hpp"
#include "core/random/random.hpp"

namespace velmora {

namespace {

constexpr const char* kKeyMissingWithDatabase =
    "the mail cache exists but its encryption key is missing; restore the keychain before opening it";
constexpr const char* kKeyNotSaved = "could not save the mail encryption key to this computer's keyring";
constexpr const char* kKeyLocked = "could not unlock the mail encryption key in this computer's keyring";
constexpr const char* kKeyInvalid = "invalid mail encryption key in this computer's keyring";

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
  if (!keychain.write(kKeychainService, kStorageKeyAccount, text)) return fail(kKeyNotSaved);
  return text;
}

}  // namespace

Result<std::vector<uint8_t>> storageKey(const std::string& dataDir) { return storageKey(dataDir, *processKeychain()); }

Result<std::vector<uint8_t>> storageKey(const std::string& dataDir, Keychain& keychain) {
  Result<std::string> text = keychain.read(kKeychainService, kStorageKeyAccount);
  if (!text) {
    if (!text.error().is(kKeychainItemMissing)) return fail(kKeyLocked);
    text = createKey(dataDir, keychain);
    if (!text) return fail(text.error());
  }
  auto key = hexDecode(*text);
  if (!key || key->size() != kStorageKeySize) return fail(kKeyInvalid);
  return std::move(*key);
}

}  // namespace velmora
