#pragma once
// Signing in to both servers of a new account before anything of it is kept.
#include "core/base/error.hpp"
#include "core/store/mail_records.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// IMAP LOGIN with the user name and password, then LOGOUT and close.
Status checkIMAP(const AccountSettings& form, const SyncerConfig& config);
// SMTP sign-in with the user name and password, then QUIT.
Status checkSMTPLogin(const AccountSettings& form, const SyncerConfig& config);

}  // namespace velmora
