// Adding a password account: both test logins first, then the keychain item, the row and the job,
// in that order, so that a failure at any step leaves nothing of the account behind.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_form.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/accounts/test_logins.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<Account> Syncer::AddAccount(const AccountSettings& request) {
  if (demoOnly_) return fail(problem("Demo mode cannot connect real email accounts. Open the desktop app instead."));
  if (!request.authType.empty()) return fail(problem("Use Sign in with Google to connect a Google account."));

  AccountSettings form = normalisedForm(request);
  if (auto complete = checkComplete(form); !complete) return fail(complete.error());

  // A second copy of an account would show every conversation twice, so it is refused before
  // anyone is signed in to.
  auto stored = store_.Accounts();
  if (!stored) return fail(stored.error());
  for (const Account& existing : *stored) {
    auto settings = store_.AccountSettings(existing.id);
    if (!settings) return fail(settings.error());
    if (sameMailbox(*settings, form)) return fail(problem("This account is already added."));
  }

  if (auto ok = checkIMAP(form, config_); !ok) return fail(whileAdding(ok.error(), form.imap.host));
  if (auto ok = checkSMTPLogin(form, config_); !ok) return fail(whileAdding(ok.error(), form.smtp.host));

  auto id = newAccountId();
  if (!id) return fail(id.error());
  Account account;
  account.id = *id;
  std::string name = trimmed(form.name);
  account.name = name.empty() ? form.email : name;
  account.email = form.email;
  account.provider = "imap";
  account.color = accountColor(stored->size());

  if (auto saved = keychain_->write(kKeychainService, account.id, form.password); !saved)
    return fail(saved.error().context("saving the password to the keychain"));

  AccountSettings row = form;
  row.name = account.name;
  row.password.clear();  // passwords live only in the keychain
  if (auto created = store_.CreateAccount(account, row); !created) {
    (void)keychain_->remove(kKeychainService, account.id);
    return fail(created.error());
  }

  Start(account.id);
  return account;
}

}  // namespace velmora
