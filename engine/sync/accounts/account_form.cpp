/*
 * Prepares a typed account form and supplies the checks made on it. When an account is added,
 * normalisedForm runs first, then checkComplete on its result, then sameMailbox against the stored
 * accounts; dialPort comes later, when a server is about to be dialled. The functions share no
 * state.
 */
#include "sync/accounts/account_form.hpp"

#include <fmt/format.h>

#include <cctype>

#include "sync/net/transport.hpp"

namespace velmora {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Compares byte by byte. The casts are needed because std::tolower is undefined for a negative
// value other than EOF.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The range is tested before narrowing to 16 bits, as 70000 would otherwise turn into port 4464.
Result<std::uint16_t> dialPort(const Server& server) {
  if (server.port >= 1 && server.port <= 65535) return static_cast<std::uint16_t>(server.port);
  // A host with a colon is bracketed to keep the port readable: "::1" and 70000 give
  // "[::1]:70000".
  std::string address = server.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", server.host, server.port)
                                                                    : fmt::format("{}:{}", server.host, server.port);
  return fail(problem(fmt::format("Couldn't connect to {}. Check the server name, port and security. ({})", address,
                                  "the port must be a number from 1 to 65535")));
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

AccountSettings normalisedForm(const AccountSettings& form) {
  AccountSettings s = form;
  s.email = trimmed(form.email);
  s.username = trimmed(form.username);
  // This must follow the trimming, so that a blank user name counts as empty and receives the
  // trimmed address.
  if (s.username.empty()) s.username = s.email;
  return s;
}

// The SMTP server is not compared, so forms that differ only there count as the same mailbox.
bool sameMailbox(const AccountSettings& a, const AccountSettings& b) {
  return equalIgnoringCase(a.email, b.email) && equalIgnoringCase(a.imap.host, b.imap.host) && a.username == b.username;
}

Error whileAdding(const Error& e, std::string_view host) {
  if (!e.is(net::kSignInRefused)) return e;
  return problem(fmt::format("{} didn't accept the username or password. Check them and try again.", host))
      .also(net::kSignInRefused);
}

// Expects a normalised form, since an address of spaces alone would pass. Only port 0 counts as
// missing; -1 or 70000 is left to dialPort.
Status checkComplete(const AccountSettings& form) {
  if (form.email.empty() || form.password.empty() || form.imap.host.empty() || form.smtp.host.empty() ||
      form.imap.port == 0 || form.smtp.port == 0)
    return fail(problem("Fill in the email address, the password and both servers."));
  return {};
}

}  // namespace velmora
