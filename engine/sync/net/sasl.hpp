#pragma once
// SASL clients handed to the IMAP login and the SMTP connection. Only the mechanism itself lives
// here; each protocol frames the exchange (base64, continuation lines) in its own client.
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora::net {

struct SaslStart {
  std::string mechanism;
  std::string initialResponse;  // raw bytes, not yet base64-encoded
};

class SaslClient {
 public:
  virtual ~SaslClient() = default;
  virtual Result<SaslStart> Start() = 0;
  // Answer to a server challenge (raw bytes, already base64-decoded).
  virtual Result<std::string> Next(std::string_view challenge) = 0;
};

// XOAUTH2 with an OAuth access token. A server that refuses the token sends an error challenge;
// the empty answer lets it finish the exchange with its failure reply.
class xoauth2 final : public SaslClient {
 public:
  xoauth2(std::string username, std::string token)
      : username_(std::move(username)), token_(std::move(token)) {}
  Result<SaslStart> Start() override;
  Result<std::string> Next(std::string_view challenge) override;

 private:
  std::string username_;
  std::string token_;
};

std::string base64Encode(std::string_view bytes);
// Strict decoding (padding required, no white space); an invalid input is an error.
Result<std::string> base64Decode(std::string_view text);

}  // namespace velmora::net
