/*
 * Maps four HTTP routes under /oauth/google onto a GoogleSignIn service and writes what it returns
 * as the answer. A client starts a flow with POST, takes the id from the answer, then polls it
 * with GET or ends it with DELETE. The handlers keep no state, only a reference to the service,
 * which must outlive the router.
 */
#include "core/http/respond.hpp"
#include "core/routes/google_sign_in.hpp"

namespace velmora {

namespace {

struct Configured {
  bool configured = false;
  void describe(json::Fields& f) { f("configured", configured); }
};

struct StartRequest {
  std::string calendarAccountId;
  void describe(json::Fields& f) { f("calendarAccountId", calendarAccountId); }
};

}  // namespace

void registerGoogleRoutes(http::Router& router, GoogleSignIn& signIn) {
  using http::Request;
  using http::ResponseWriter;
  router.handle("GET", "/oauth/google/config", [&signIn](ResponseWriter& w, Request&) {
    http::respondValue(w, Configured{signIn.configured()});
  });
  router.handle("POST", "/oauth/google/start", [&signIn](ResponseWriter& w, Request& r) {
    if (auto allowed = signIn.mayStart(); !allowed) return http::respondError(w, allowed.error());
    StartRequest request;
    // Returning here keeps a malformed body from reaching start(), which would end the flow
    // already running.
    if (!http::decode(w, r, request)) return;
    http::respondResult(w, signIn.start(request.calendarAccountId));
  });
  router.handle("GET", "/oauth/google/{id}", [&signIn](ResponseWriter& w, Request& r) {
    http::respondResult(w, signIn.status(r.param("id")));
  });
  router.handle("DELETE", "/oauth/google/{id}", [&signIn](ResponseWriter& w, Request& r) {
    http::respondStatus(w, signIn.cancel(r.param("id")));
  });
}

}  // namespace velmora
