#pragma once
// A stand-in for Google's OAuth and Gmail profile endpoints, on loopback over real HTTP. It
// plays the consent page too: `authorize` reads an authorisation address as a browser would,
// records the PKCE challenge and answers with the redirect a signed-in user would be sent to.
// The token endpoint checks the client's identifier and secret in the form body, the code's
// redirect address and the verifier against the challenge, like Google does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/router.hpp"
#include "core/http/server.hpp"

namespace velmora::testing {

// How the stand-in misbehaves; every member off answers like Google.
struct GoogleScript {
  bool omitRefreshToken = false;    // token answers carry no refresh token
  bool omitLifetime = false;        // token answers carry no expires_in
  std::optional<std::string> scope;  // the scope text answered (default: what was asked; "" leaves it out)
  bool rotateRefreshToken = false;  // refresh answers carry a new refresh token
  int tokenStatus = 0;              // answer the token endpoint with this status (400 sends invalid_grant)
  bool tokenRedirect = false;       // answer the token endpoint with a 302
  bool tokenOversized = false;      // a 200 answer past every sane size
  std::chrono::milliseconds tokenDelay{0};  // wait before answering the token endpoint
  std::optional<std::string> profileAddress;  // "emailAddress" answered (default: the identity)
  bool profileOversized = false;
};

class FakeGoogle {
 public:
  FakeGoogle(std::string clientId, std::string clientSecret);
  ~FakeGoogle();

  std::string base() const;  // "http://127.0.0.1:PORT"
  std::string authorizationUrl() const { return base() + "/o/oauth2/v2/auth"; }
  std::string tokenUrl() const { return base() + "/token"; }
  std::string profileUrl() const { return base() + "/gmail/v1/users/me/profile"; }

  // Where the browser is sent after consent: the callback's port and target ("/?state=...&code=..."),
  // or an error text when the authorisation address is not one Google would accept.
  struct Redirect {
    std::uint16_t port = 0;
    std::string target;
    std::string error;
  };
  // Consent as `identity`.
  Redirect authorize(const std::string& authorizationAddress, const std::string& identity);

  // Access tokens are handed out in this order (the last one repeats); refresh tokens are
  // "rt-1", "rt-2", ...
  void setAccessTokens(std::vector<std::string> tokens);
  // A refresh token that the token endpoint honours, for grants a test writes itself.
  void acceptRefreshToken(const std::string& refreshToken, const std::string& identity);

  std::mutex mu;
  GoogleScript script;                                    // change under mu
  std::function<void(const std::string& grantType)> onTokenRequest;  // called before answering
  std::atomic<int> tokenRequests{0};
  std::atomic<int> concurrentTokenRequests{0};
  std::atomic<int> mostConcurrentTokenRequests{0};
  std::vector<std::map<std::string, std::string>> forms;  // every token request's form, under mu

 private:
  struct Code {
    std::string challenge, redirect, identity, scope;
    bool used = false;
  };
  void token(http::ResponseWriter& w, http::Request& r);
  void profile(http::ResponseWriter& w, http::Request& r);
  std::string nextAccessToken();

  std::string clientId_, clientSecret_;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> refreshTokens_;  // refresh token → identity
  std::map<std::string, std::string> accessTokens_;   // access token → identity
  std::vector<std::string> tokenSequence_{"ya29.first"};
  std::size_t issued_ = 0;
  int serial_ = 0;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Form or query text into its pairs ("+" is a blank); the last of a repeated name wins.
std::map<std::string, std::string> parseForm(std::string_view text);

}  // namespace velmora::testing
