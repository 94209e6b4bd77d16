/*
 * Answers a password sign-in from a list fixed in advance: the factories fill it, Start() rewinds
 * it and gives the opening message, and each Next() hands out the following answer.
 */
#include "sync/smtp/auth.hpp"

namespace velmora::smtp {

passwordAuth passwordAuth::plain(std::string username, std::string password) {
  // The length is needed: built from the literal alone, the string would be empty.
  const std::string nul("\0", 1);
  passwordAuth auth("PLAIN", nul + username + nul + password, {});
  // A NUL would move the boundary between the fields of the message.
  if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
    auth.invalid_ = "invalid PLAIN credentials";
  return auth;
}

passwordAuth passwordAuth::login(std::string username, std::string password) {
  return passwordAuth("LOGIN", {}, {std::move(username), std::move(password)});
}

Result<net::SaslStart> passwordAuth::Start() {
  // Bad credentials noted by plain() surface here, before anything is sent.
  if (!invalid_.empty()) return fail(invalid_);
  answered_ = 0;
  return net::SaslStart{mechanism_, initialResponse_};
}

Result<std::string> passwordAuth::Next(std::string_view) {
  if (answered_ >= answers_.size()) return fail("unexpected challenge after " + mechanism_ + " credentials");
  return answers_[answered_++];
}

}  // namespace velmora::smtp
