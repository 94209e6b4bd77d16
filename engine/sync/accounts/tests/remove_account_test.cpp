// Removing an account and reading an account's credentials, over a real store.
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "mail_servers.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Needs no mail servers: accounts are put straight into the store and the keychain, and the tests
// look only at what removal or credentials() does with them. The syncer is declared last so that
// it is destroyed before the store it was built on.
class RemoveAccountTest : public ::testing::Test {
 protected:
  StoreDir dir;
  Counters counters;
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
  std::unique_ptr<Syncer> syncer;

  void SetUp() override {
    ASSERT_TRUE(dir.store);
    syncer = std::make_unique<Syncer>(*dir.store, keychain, counters.callbacks(), false);
  }
  // A stored account with a running job, and the keychain items asked for.
  void addStored(const std::string& id, bool password, bool calendar, AccountSettings settings = {}) {
    // An empty address asks for the default password account; a caller that sets one must supply
    // complete settings, as the Google cases do.
    if (settings.email.empty()) {
      settings.email = "me@example.com";
      settings.username = "me@example.com";
      settings.imap = {"imap.example.com", 993, "tls"};
      settings.smtp = {"smtp.example.com", 465, "tls"};
    }
    Account a{id, "Name", settings.email, "imap", "c", std::nullopt};
    ASSERT_TRUE(dir.store->CreateAccount(a, settings));
    if (password) {
      // A failed ASSERT leaves only this helper, and the calling test carries on.
      ASSERT_TRUE(keychain->write(kKeychainService, id, "pw"));
    }
    if (calendar) {
      // The calendar grant is a second item under the same service, told apart from the password
      // by the "calendar:" prefix.
      ASSERT_TRUE(keychain->write(kKeychainService, "calendar:" + id, "{}"));
    }
    // Started last, when the row and the items already exist.
    syncer->Start(id);
  }
  bool stored(const std::string& id) { return dir.store->AccountSettings(id).has_value(); }
};

TEST_F(RemoveAccountTest, RemovesGrantJobRowAndPassword) {
  addStored("acc-a", true, true);
  // A second full account, to catch a removal that reaches too far.
  addStored("acc-b", true, true);
  ASSERT_TRUE(syncer->RemoveAccount("acc-a"));
  EXPECT_FALSE(keychain->has("calendar:acc-a"));
  EXPECT_FALSE(keychain->has("acc-a"));
  EXPECT_FALSE(stored("acc-a"));
  // Progress has no value for an account without a job, so this shows that the job is gone.
  EXPECT_FALSE(syncer->Progress("acc-a"));
  // The other account is untouched.
  EXPECT_TRUE(keychain->has("acc-b") && keychain->has("calendar:acc-b") && stored("acc-b"));
  EXPECT_TRUE(syncer->Progress("acc-b"));
}

TEST_F(RemoveAccountTest, MissingKeychainItemsAreFine) {
  // Neither item exists, and removing an absent item must not count as a failure.
  addStored("acc-a", false, false);
  ASSERT_TRUE(syncer->RemoveAccount("acc-a"));
  EXPECT_FALSE(stored("acc-a"));
}

TEST_F(RemoveAccountTest, CalendarGrantThatCannotBeRemovedStopsEverything) {
  addStored("acc-a", true, true);
  // The grant is removed first, so a refusal there leaves the password, the row and the job as
  // they were, and the removal can be tried again.
  keychain->failRemoveOf = "calendar:acc-a";
  auto removed = syncer->RemoveAccount("acc-a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "Could not remove Calendar authorization from this computer's keyring.");
  EXPECT_TRUE(removed.error().is(kProblem));
  EXPECT_TRUE(stored("acc-a"));
  EXPECT_TRUE(keychain->has("acc-a"));
  EXPECT_TRUE(syncer->Progress("acc-a"));
}

TEST_F(RemoveAccountTest, UnknownAccountIsNotFoundAndStopsNothing) {
  addStored("acc-b", true, false);
  auto removed = syncer->RemoveAccount("acc-unknown");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(kItemNotFound));
  EXPECT_TRUE(syncer->Progress("acc-b"));
  EXPECT_TRUE(keychain->has("acc-b"));
}

TEST_F(RemoveAccountTest, PasswordItemThatCannotBeRemovedIsReportedAfterTheRowIsGone) {
  addStored("acc-a", true, false);
  // The password goes last, so by the time the keychain refuses, the row and the job are gone and
  // are not brought back. The keychain's own text is passed on unchanged.
  keychain->failRemoveOf = "acc-a";
  auto removed = syncer->RemoveAccount("acc-a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "keychain is locked");
  EXPECT_FALSE(stored("acc-a"));
  EXPECT_FALSE(syncer->Progress("acc-a"));
}

TEST_F(RemoveAccountTest, CredentialsOfPasswordAndGoogleAccounts) {
  addStored("acc-pw", true, false);
  auto creds = syncer->credentials("acc-pw");
  ASSERT_TRUE(creds) << creds.error().text();
  EXPECT_EQ(creds->secret, "pw");
  EXPECT_EQ(creds->settings.imap.host, "imap.example.com");

  // The row exists but its password item does not, which gets a sentence of its own and not
  // kItemNotFound.
  addStored("acc-nopw", false, false);
  auto missing = syncer->credentials("acc-nopw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Velmora couldn't read this account's password from the keychain. Remove the account and add it again.");

  EXPECT_TRUE(syncer->credentials("acc-none").error().is(kItemNotFound));

  AccountSettings gmail;
  gmail.authType = "google";
  gmail.email = gmail.username = "me@gmail.com";
  gmail.imap = {"imap.gmail.com", 993, "tls"};
  gmail.smtp = {"smtp.gmail.com", 465, "tls"};
  const std::string gmailText =
      "Google authorization can only be used with Gmail's verified servers. Reconnect the account.";
  struct Case {
    const char* id;
    std::function<void(AccountSettings&)> change;
  };
  // Each case changes one thing in settings that would pass: a port, a host, the security or the
  // user name, which has to match the address.
  const std::vector<Case> wrong{
      {"acc-g1", [](AccountSettings& s) { s.imap.port = 143; }},
      {"acc-g2", [](AccountSettings& s) { s.smtp.host = "smtp.example.com"; }},
      {"acc-g3", [](AccountSettings& s) { s.imap.security = "starttls"; }},
      {"acc-g4", [](AccountSettings& s) { s.username = "other@gmail.com"; }},
  };
  for (const auto& c : wrong) {
    AccountSettings s = gmail;
    c.change(s);
    // A keychain item is stored here too, so a missing one cannot be the reason for the refusal.
    addStored(c.id, true, false, s);
    auto r = syncer->credentials(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), gmailText) << c.id;
  }
  // The right servers reach the token supplier, which has no Google accounts yet.
  addStored("acc-g", true, false, gmail);
  auto token = syncer->credentials("acc-g");
  ASSERT_FALSE(token);
  // Any other problem will do: it shows that the check of the servers was passed and that a later
  // step refused.
  EXPECT_NE(token.error().text(), gmailText);
  EXPECT_TRUE(token.error().is(kProblem));
}

}  // namespace
