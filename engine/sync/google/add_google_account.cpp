// Adding a Google account after a sign-in: both of Gmail's servers must take the new access token
// before anything is kept; then the grant, the row, the first token and the job, in that order.
#include "core/keys/keychain.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_identity.hpp"
#include "sync/accounts/test_logins.hpp"
#include "sync/google/gmail_profile.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<Account> Syncer::addGoogleAccount(std::stop_token flow, const googleSecret& grant, const GoogleToken& token,
                                         const std::string& email) {
  auto stored = store_.Accounts();
  if (!stored) return fail(stored.error());
  for (const auto& account : *stored)
    if (sameAddressIgnoringCase(account.email, email)) return fail(problem("This email account has already been added."));

  AccountSettings settings;
  settings.authType = "google";
  settings.name = settings.email = settings.username = email;
  settings.imap = config_.google.endpoints.imap;
  settings.smtp = config_.google.endpoints.smtp;

  {
    net::xoauth2 sasl(settings.username, token.accessToken);
    if (!checkIMAP(settings, config_, &sasl))
      return fail(problem("Gmail did not allow IMAP access. Check your Google Workspace administrator's mail access settings."));
  }
  {
    net::xoauth2 sasl(settings.username, token.accessToken);
    if (!checkSMTPLogin(settings, config_, &sasl))
      return fail(problem("Gmail did not allow SMTP access. Check your Google Workspace administrator's mail access settings."));
  }
  if (flow.stop_requested()) return fail(Error{"Google sign-in was canceled or timed out."});

  auto id = newAccountId();
  if (!id) return fail(id.error());
  Account account;
  account.id = *id;
  account.name = account.email = email;
  account.provider = "imap";
  account.color = accountColor(stored->size());

  if (auto saved = keychain_->write(kKeychainService, account.id, encodeGoogleSecret(grant)); !saved)
    return fail(problem("Could not save Google authorization in this computer's keyring."));
  if (auto created = store_.CreateAccount(account, settings); !created) {
    (void)keychain_->remove(kKeychainService, account.id);
    return fail(created.error());
  }
  {
    // The first sync needs no refresh.
    std::lock_guard lock(authMu_);
    googleTokens_[account.id] = token;
  }
  Start(account.id);
  return account;
}

Status Syncer::storeCalendarGrant(const std::string& accountId, const googleSecret& grant, const GoogleToken& token) {
  std::lock_guard lock(authMu_);
  // Checked under authMu: removing an account deletes its grants under the same lock after its
  // row is gone, so a grant written here is either seen by that removal or never written.
  auto settings = store_.AccountSettings(accountId);
  if (!settings || settings->authType != "google") return fail(Error{"the account is no longer connected"});
  const std::string item = calendarItem(accountId);
  if (auto saved = keychain_->write(kKeychainService, item, encodeGoogleSecret(grant)); !saved) return saved;
  googleTokens_[item] = token;
  return {};
}

}  // namespace velmora
