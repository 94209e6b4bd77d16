#pragma once
// What the Google sign-in routes need of the sign-in service (implemented in sync/google/).
#include <string>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/http/router.hpp"

namespace velmora {

struct GoogleFlowStart {
  std::string id;
  std::string authorizationUrl;
  void describe(json::Fields& f) { f("id", id)("authorizationUrl", authorizationUrl); }
};

// "pending", "connected" or "error", with the error's sentence or the connected account.
struct googleStatus {
  std::string State;
  std::string Error;
  std::string AccountID;
  void describe(json::Fields& f) {
    f("state", State)("error", Error, json::omitEmpty)("accountId", AccountID, json::omitEmpty);
  }
};

class GoogleSignIn {
 public:
  virtual ~GoogleSignIn() = default;
  // Whether this build carries a usable OAuth client.
  virtual bool configured() = 0;
  // Refusals that come before the request body is read (demo mode).
  virtual Status mayStart() = 0;
  // Starts a flow, ending the current one: a mail sign-in, or with an account id a calendar grant.
  virtual Result<GoogleFlowStart> start(const std::string& calendarAccountId) = 0;
  // The current flow's status; not found for any other id.
  virtual Result<googleStatus> status(const std::string& id) = 0;
  // Ends the current flow; not found for any other id.
  virtual Status cancel(const std::string& id) = 0;
};

// GET /oauth/google/config, POST /oauth/google/start, GET and DELETE /oauth/google/{id}.
void registerGoogleRoutes(http::Router& router, GoogleSignIn& signIn);

}  // namespace velmora
