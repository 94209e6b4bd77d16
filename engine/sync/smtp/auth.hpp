#pragma once
// The password mechanisms of SMTP submission; XOAUTH2 comes from the shared SASL header.
#include <string>

#include "sync/net/sasl.hpp"

namespace velmora::smtp {

// PLAIN with an empty authorisation identity.
class plainAuth final : public net::SaslClient {
 public:
  plainAuth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  Result<net::SaslStart> Start() override;
  Result<std::string> Next(std::string_view challenge) override;

 private:
  std::string username_;
  std::string password_;
};

// LOGIN: the user name, then the password, each as the answer to one challenge.
class loginAuth final : public net::SaslClient {
 public:
  loginAuth(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  Result<net::SaslStart> Start() override;
  Result<std::string> Next(std::string_view challenge) override;

 private:
  std::string username_;
  std::string password_;
  int step_ = 0;
};

}  // namespace velmora::smtp
