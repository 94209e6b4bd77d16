#pragma once
// Signing in to both servers of a new account before anything of it is kept.
#include "core/base/error.hpp"
#include "core/store/account_mail_records.hpp"
#include "sync/net/sasl.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// The IMAP connection settings of the syncer's configuration.
imap::ImapConfig imapConfigOf(const SyncerConfig& config);

// IMAP sign-in (LOGIN with the user name and password, or `sasl` when given), then LOGOUT and close.
Status checkIMAP(const AccountSettings& form, const SyncerConfig& config, net::SaslClient* sasl = nullptr);
// SMTP sign-in (with the user name and password, or `sasl` when given), then QUIT.
Status checkSMTPLogin(const AccountSettings& form, const SyncerConfig& config, net::SaslClient* sasl = nullptr);

}  // namespace velmora
