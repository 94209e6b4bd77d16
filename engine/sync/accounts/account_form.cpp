#include "sync/accounts/account_form.hpp"

#include <fmt/format.h>

namespace velmora {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::uint16_t> dialPort(const Server& server) {
  if (server.port >= 1 && server.port <= 65535) return static_cast<std::uint16_t>(server.port);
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
  if (s.username.empty()) s.username = s.email;
  return s;
}

Status checkComplete(const AccountSettings& form) {
  if (form.email.empty() || form.password.empty() || form.imap.host.empty() || form.smtp.host.empty() ||
      form.imap.port == 0 || form.smtp.port == 0)
    return fail(problem("Fill in the email address, the password and both servers."));
  return {};
}

}  // namespace velmora
