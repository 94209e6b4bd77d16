#pragma once
// Opening a logged-in IMAP connection under the connection-security rule. One deadline covers
// the whole way from connecting through the greeting, STARTTLS, the TLS handshake and the
// login, so a server that stalls at any step cannot hold the caller.
#include <memory>
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "sync/imap/client.hpp"
#include "sync/imap/config.hpp"
#include "sync/net/sasl.hpp"

namespace velmora::imap {

// Connects and logs in: LOGIN with user name and password, or AUTHENTICATE with `sasl` when
// given. Failures are the user-facing problems: the security rule's refusal, "Couldn't connect
// to ...", "... stopped answering. Try again later.", "... didn't accept the username or
// password. ..." and "The connection to ... dropped while signing in. ...". `stop` closes the
// connection for its whole life.
Result<std::unique_ptr<Client>> loginIMAP(const ImapServer& server, const std::string& user,
                                          const std::string& password, UnsolicitedHandler unsolicited,
                                          net::SaslClient* sasl, const ImapConfig& config,
                                          std::stop_token stop = {});

Error stoppedAnswering(std::string_view host);

}  // namespace velmora::imap
