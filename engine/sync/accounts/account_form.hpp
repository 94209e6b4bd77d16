#pragma once
// The settings of a new password account as the user typed them, made ready for the test
// logins and the store: trimmed where trimming is safe, and checked for completeness.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/account_mail_records.hpp"

namespace velmora {

// Leading and trailing white space removed.
std::string trimmed(std::string_view text);

// The address trimmed; the user name trimmed or, when that leaves nothing, the address.
// Host names, the password and security words stay exactly as supplied.
AccountSettings normalisedForm(const AccountSettings& form);

// The "Fill in ..." problem when the address, the password, a host name or a port is missing.
Status checkComplete(const AccountSettings& form);

// True when the two forms reach the same mailbox: the same address and IMAP server (both
// compared without regard to case, as mail systems do) and the same user name.
bool sameMailbox(const AccountSettings& a, const AccountSettings& b);

// A refused sign-in while adding says to check what was typed; there is no account yet to reconnect.
Error whileAdding(const Error& e, std::string_view host);

// The port to dial for a server of the form. A port outside 1 to 65535 is refused with the
// server's "Couldn't connect" text, because it could only ever reach a different port than the
// one the user typed; it is checked where that server is connected to, after its security rule.
Result<std::uint16_t> dialPort(const Server& server);

}  // namespace velmora
