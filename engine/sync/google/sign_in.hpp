#pragma once
// Google sign-in: the OAuth authorisation-code flow with PKCE and a one-shot callback server on
// 127.0.0.1. A flow either connects a new Gmail account (grant tested on IMAP and SMTP, then
// kept) or, for a Gmail account already connected, obtains its separate calendar grant. At most
// one flow exists: starting one ends the one before.
//
// Tasks per flow: the callback server, and the waiter that runs the exchange and the account
// work once a code arrives. `mu` guards only which flow is current and is never held together
// with a flow's own lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/http/server.hpp"
#include "core/routes/google_sign_in.hpp"
#include "sync/google/google_client.hpp"
#include "sync/syncer/task_group.hpp"

namespace velmora {

class Syncer;

// Reading a callback request: its header within 5 s, all of it within 10 s, 8192 header bytes.
http::ServerLimits googleCallbackLimits();

struct GoogleOAuthOptions {
  // The OAuth client: the one this build carries, or a test's.
  std::function<Result<googleClient>()> client = publisherGoogleClient;
  // A flow that has not finished by then ends as canceled or timed out.
  std::chrono::milliseconds flowLimit{300000};
  http::ServerLimits callback = googleCallbackLimits();
};

class GoogleOAuth final : public GoogleSignIn {
 public:
  using Options = GoogleOAuthOptions;

  explicit GoogleOAuth(Syncer& sy, Options options = {});
  // Ends the current flow and waits for every flow's tasks.
  ~GoogleOAuth() override;
  GoogleOAuth(const GoogleOAuth&) = delete;
  GoogleOAuth& operator=(const GoogleOAuth&) = delete;

  bool configured() override;
  Status mayStart() override;
  Result<GoogleFlowStart> start(const std::string& calendarAccountId) override;
  Result<googleStatus> status(const std::string& id) override;
  Status cancel(const std::string& id) override;

  struct Flow;

 private:
  void wait(std::stop_token engineEnding, const std::shared_ptr<Flow>& flow);
  googleStatus finish(std::stop_token flowContext, const Flow& flow, const std::string& code);

  Syncer& sy_;
  const bool demoOnly_;
  Options options_;

  std::mutex mu_;
  std::shared_ptr<Flow> flow_;

  // Declared last: joins the flows' tasks while everything above still exists.
  TaskGroup tasks_;
};

// The callback route's handler for one flow (the flow outlives its callback server).
void googleCallback(GoogleOAuth::Flow& flow, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora
