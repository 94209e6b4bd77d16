#pragma once
// The password mechanisms of SMTP submission; XOAUTH2 comes from the shared SASL header.
#include <string>
#include <vector>

#include "sync/net/sasl.hpp"

namespace velmora::smtp {

// A password mechanism is what it sends: its name, its first message, then one answer per server
// challenge, in order. A challenge beyond the last answer ends the exchange with an error.
class passwordAuth final : public net::SaslClient {
 public:
  // PLAIN: an empty authorisation identity, the user name and the password in the first message.
  static passwordAuth plain(std::string username, std::string password);
  // LOGIN: no first message; the user name, then the password, each answering one challenge.
  // Servers word the prompts differently ("Username:", "User Name"); the order is what counts.
  static passwordAuth login(std::string username, std::string password);

  Result<net::SaslStart> Start() override;
  Result<std::string> Next(std::string_view challenge) override;

 private:
  passwordAuth(std::string mechanism, std::string initialResponse, std::vector<std::string> answers)
      : mechanism_(std::move(mechanism)), initialResponse_(std::move(initialResponse)), answers_(std::move(answers)) {}

  std::string mechanism_;
  std::string initialResponse_;
  std::vector<std::string> answers_;
  std::string invalid_;  // why these credentials cannot be sent at all
  std::size_t answered_ = 0;
};

}  // namespace velmora::smtp
