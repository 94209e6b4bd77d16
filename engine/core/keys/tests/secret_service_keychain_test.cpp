// Runs only inside with_keyring.sh: a private session bus with an unlocked gnome-keyring.
#include "core/keys/secret_service_keychain.hpp"

#include <gtest/gtest.h>

using namespace velmora;

namespace {
constexpr std::string_view kService = "dev.velmora.local";
}

TEST(SecretServiceKeychain, WriteReadOverwriteDelete) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.write(kService, "acc-one", "first secret")) << "is the keyring unlocked?";
  auto value = keychain.read(kService, "acc-one");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, "first secret");

  ASSERT_TRUE(keychain.write(kService, "acc-one", "second"));
  value = keychain.read(kService, "acc-one");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "second") << "a write replaces the item instead of adding one";

  ASSERT_TRUE(keychain.remove(kService, "acc-one"));
  value = keychain.read(kService, "acc-one");
  ASSERT_FALSE(value);
  // The keyring is still unlocked here, which is why read reports a missing item: on an empty
  // look-up it asks for the lock state first and would answer "locked" otherwise.
  EXPECT_TRUE(value.error().is(kKeychainItemMissing));
}

TEST(SecretServiceKeychain, MissingItemIsToldApart) {
  SecretServiceKeychain keychain;
  auto value = keychain.read(kService, "never-written");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().is(kKeychainItemMissing)) << value.error().text();
  // remove takes this answer from libsecret reporting that nothing was cleared; unlike read, it
  // does not ask whether the collection is locked.
  auto removed = keychain.remove(kService, "never-written");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(kKeychainItemMissing));
}

// Both attributes have to match exactly. The same account under another service, and an account
// whose name merely extends this one, are separate items that must survive the removal.
TEST(SecretServiceKeychain, ItemsAreKeyedByServiceAndAccount) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.write(kService, "shared-name", "ours"));
  ASSERT_TRUE(keychain.write("other.service", "shared-name", "theirs"));
  ASSERT_TRUE(keychain.write(kService, "shared-name-2", "sibling"));
  // A failed read becomes an empty string here, so it shows up as a mismatch instead of a
  // dereferenced error.
  EXPECT_EQ(keychain.read(kService, "shared-name").value_or(""), "ours");
  EXPECT_EQ(keychain.read("other.service", "shared-name").value_or(""), "theirs");
  ASSERT_TRUE(keychain.remove(kService, "shared-name"));
  EXPECT_EQ(keychain.read("other.service", "shared-name").value_or(""), "theirs");
  EXPECT_EQ(keychain.read(kService, "shared-name-2").value_or(""), "sibling");
}

TEST(SecretServiceKeychain, ValuesKeepEveryByte) {
  SecretServiceKeychain keychain;
  // Quotes, a literal backslash escape, a newline and a two-byte UTF-8 character have to come back
  // unchanged; write hands libsecret a pointer and a length, not a C string.
  std::string value("{\"refresh\":\"r\\u00e9\"}\n\xc3\xa9 tail", 27);
  ASSERT_TRUE(keychain.write(kService, "bytes", value));
  EXPECT_EQ(keychain.read(kService, "bytes").value_or(""), value);
}
