// Runs only inside with_keyring.sh, in a session of its own: the test locks the keyring, and a
// locked keyring cannot be unlocked again without someone to type its password.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "core/keys/secret_service_keychain.hpp"

using namespace velmora;

namespace {

constexpr std::string_view kService = "dev.velmora.local";

// Locks every collection of the session's Secret Service, as a screen lock or the user would.
bool lockKeyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (error) g_error_free(error);
  return locked > 0;
}

}  // namespace

// A locked keyring finds nothing, the stored item included; that must never read as "missing",
// or a caller would take the item for lost (or replace it).
TEST(SecretServiceKeychainLocked, LockedKeyringIsToldApartFromAMissingItem) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.write(kService, "kept", "the secret")) << "is the keyring unlocked?";
  ASSERT_TRUE(lockKeyring());

  for (std::string_view account : {"kept", "never-written"}) {
    SCOPED_TRACE(account);
    auto value = keychain.read(kService, account);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().is(kKeychainLocked)) << value.error().text();
    EXPECT_FALSE(value.error().is(kKeychainItemMissing));
  }
  auto written = keychain.write(kService, "new", "value");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(kKeychainLocked)) << written.error().text();
}
