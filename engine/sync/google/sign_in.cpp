// Starting, reading and ending sign-in flows, and each flow's waiter.
#include "sync/google/sign_in.hpp"

#include <thread>

#include "core/http/router.hpp"
#include "core/random/random.hpp"
#include "core/store/store.hpp"
#include "sync/google/authorization_request.hpp"
#include "sync/google/pkce.hpp"
#include "sync/google/sign_in_flow.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

namespace {

const char* const kCanceled = "Google sign-in was canceled or timed out.";

}  // namespace

http::ServerLimits googleCallbackLimits() {
  http::ServerLimits limits;
  limits.headerTimeout = std::chrono::seconds(5);
  limits.requestTimeout = std::chrono::seconds(10);
  limits.idleTimeout = std::chrono::seconds(10);
  limits.maxHeaderBytes = 8192;
  return limits;
}

GoogleOAuth::GoogleOAuth(Syncer& sy, Options options)
    : sy_(sy), demoOnly_(sy.demoOnly()), options_(std::move(options)) {}

// Taking the flow out under mu_ and stopping it outside wakes its waiter, which could otherwise
// sit until the deadline.
GoogleOAuth::~GoogleOAuth() {
  std::shared_ptr<Flow> current;
  {
    std::lock_guard lock(mu_);
    current.swap(flow_);
  }
  if (current) current->cancel.request_stop();
  // tasks_ asks every waiter to stop and joins them.
}

bool GoogleOAuth::configured() { return options_.client().has_value(); }

Status GoogleOAuth::mayStart() {
  if (demoOnly_) return fail(problem("Demo mode cannot connect real email accounts. Open the desktop app instead."));
  return {};
}

Result<GoogleFlowStart> GoogleOAuth::start(const std::string& calendarAccountId) {
  if (auto allowed = mayStart(); !allowed) return fail(allowed.error());
  auto client = options_.client();
  if (!client) return fail(client.error());
  // Refused early to spare the user a pointless trip to the browser; finish() checks again, as the
  // account may be gone by then.
  if (!calendarAccountId.empty()) {
    auto settings = sy_.store().AccountSettings(calendarAccountId);
    if (!settings || settings->authType != "google") return fail(problem("Connect a Gmail account first."));
  }

  auto flow = std::make_shared<Flow>();
  // The handler is set later because the state and address it compares against are not known yet.
  // Port 0 lets the system pick a free port, which host and redirect then carry.
  flow->server = std::make_unique<http::Server>(http::Handler{}, options_.callback);
  if (!flow->server->listen("127.0.0.1:0")) return fail(problem("Could not start the local Google sign-in callback."));
  flow->deadline = std::chrono::steady_clock::now() + options_.flowLimit;

  auto id = randomBase32(26);
  auto state = randomBase32(26);
  auto verifier = newCodeVerifier();
  // A failure up to here returns before flow_ is touched, so a sign-in already running goes on.
  if (!id) return fail(id.error());
  if (!state) return fail(state.error());
  if (!verifier) return fail(verifier.error());
  flow->id = std::move(*id);
  flow->state = std::move(*state);
  flow->verifier = std::move(*verifier);
  flow->host = "127.0.0.1:" + std::to_string(flow->server->port());
  flow->redirect = "http://" + flow->host + "/";
  flow->client = *client;
  flow->calendarAccountID = calendarAccountId;

  // The handler reaches the flow by address: the waiter destroys the server, and with it every
  // connection, before it lets go of the flow.
  http::Router callback;
  Flow* raw = flow.get();
  callback.handle("GET", "/", [raw](http::ResponseWriter& w, http::Request& r) { googleCallback(*raw, w, r); });
  flow->server->setHandler(callback.handler());

  {
    // Only one flow is current. The replaced one is stopped, but its waiter holds its own
    // reference and still cleans up; its id is no longer found by status() or cancel().
    std::lock_guard lock(mu_);
    if (flow_) flow_->cancel.request_stop();
    flow_ = flow;
  }
  tasks_.spawn([this, flow](std::stop_token engineEnding) { wait(engineEnding, flow); });

  // Reading the flow without its lock is fine here: these fields were set before the waiter
  // started and are not written afterwards.
  return GoogleFlowStart{flow->id, authorizationUrl(AuthorizationRequest{
                                       sy_.config().google.endpoints.authorization, flow->client.ClientID,
                                       flow->redirect, flow->state, codeChallenge(flow->verifier),
                                       !calendarAccountId.empty()})};
}

Result<googleStatus> GoogleOAuth::status(const std::string& id) {
  std::shared_ptr<Flow> flow;
  {
    // mu_ guards only the pointer and is released before the flow's own lock is taken, so a
    // callback holding flow->mu does not hold up start() or cancel() through this call.
    std::lock_guard lock(mu_);
    flow = flow_;
  }
  if (!flow || flow->id != id) return fail(itemNotFound());
  std::lock_guard lock(flow->mu);
  return flow->status;
}

Status GoogleOAuth::cancel(const std::string& id) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mu_);
    flow = flow_;
  }
  if (!flow || flow->id != id) return fail(itemNotFound());
  // The waiter records the cancel, unless the exchange is already under way: then its outcome stands.
  flow->cancel.request_stop();
  return {};
}

// Runs one flow from start to end on its own task: serves the callback, waits for a code or a
// stop, finishes the exchange and records the status. Cancel, deadline, engine shutdown, a newer
// flow and the user's refusal all arrive as the same stop request on flow->cancel.
void GoogleOAuth::wait(std::stop_token engineEnding, const std::shared_ptr<Flow>& flow) {
  std::stop_callback engineEnds(engineEnding, [&] { flow->cancel.request_stop(); });
  std::jthread serving([&] { (void)flow->server->serve(); });
  // The deadline ends the flow's context even while the exchange or the account work runs.
  std::jthread deadline([&](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    // The predicate is never true, so this ends only at the deadline or when done is stopped
    // below. The mutex is local because no data is shared through it.
    never.wait_until(lock, done, flow->deadline, [] { return false; });
    flow->cancel.request_stop();
  });

  std::optional<std::string> code;
  {
    std::unique_lock lock(flow->mu);
    flow->codeArrived.wait(lock, flow->cancel.get_token(), [&] { return flow->code.has_value(); });
    // The code is looked at before the stop: if both came, finish() still runs, with a token
    // already stopped, and its outcome becomes the status.
    if (flow->code)
      code = flow->code;
    else
      flow->status = googleStatus{"error", kCanceled, ""};
  }
  if (code) {
    // Run without flow->mu, so status() can answer while the network calls and account work are
    // under way.
    googleStatus outcome = finish(flow->cancel.get_token(), *flow, *code);
    std::lock_guard lock(flow->mu);
    flow->status = std::move(outcome);
  }

  flow->cancel.request_stop();
  // Closing the server is what lets serve() return. The join must come before the reset, as the
  // serving thread still uses flow->server.
  flow->server->close();
  serving.join();
  // Wakes the deadline thread early; otherwise the join would last until the flow's time limit.
  // Its own stop request then changes nothing.
  deadline.request_stop();
  deadline.join();
  // Only the server goes; the flow stays in flow_ until replaced, so its final status can still be
  // read.
  flow->server.reset();
}

}  // namespace velmora
