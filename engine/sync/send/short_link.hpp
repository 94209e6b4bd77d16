#pragma once
// The short-lived IMAP connections of filing and draft work: signed in with the account's
// credentials (XOAUTH2 for Google accounts, LOGIN otherwise) and watched by the filing guard,
// which closes the connection when the server stops moving for that long. None of them touches
// the account's sync session.
#include <memory>
#include <stop_token>

#include "core/base/error.hpp"
#include "sync/imap/link.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

// Reads the account's credentials and opens the connection.
Result<std::unique_ptr<imap::Link>> openShortLink(Syncer& syncer, const std::string& accountId,
                                                  std::stop_token owner = {});

// Logs out and closes. The work's own outcome decides: a goodbye that stalls after the work
// succeeded does not undo it, and failed work on a link the guard cut off is the
// "stopped answering" problem.
Status finishShortLink(imap::Link& link, Status work);

}  // namespace velmora
