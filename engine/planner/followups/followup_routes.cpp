/*
 * Puts the store's reminder operations behind HTTP: each handler takes its input from the request,
 * makes one store call and turns the result into the answer. Handlers share the store by reference
 * and hold a copy of the clock, read anew on each request that needs the time.
 */
#include "planner/followups/followup_routes.hpp"

#include <vector>

#include "core/http/respond.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

// Wraps the claimed reminders so that the body is an object, `{"due":[]}` when nothing is due, not
// a bare array.
struct DueAnswer {
  std::vector<FollowUp> due;
  void describe(json::Fields& f) { f("due", due); }
};

}  // namespace

void followUpRoutes(http::Router& router, Store& store, WallClock clock) {
  router.handle("GET", "/followups", [&store, clock](http::ResponseWriter& w, http::Request&) {
    http::respondResult(w, store.FollowUps(clock()));
  });
  // Creation and change are one handler: POST has no id.
  auto save = [&store, clock](http::ResponseWriter& w, http::Request& r) {
    FollowUpInput input;
    if (!http::decode(w, r, input)) return;
    http::respondResult(w, store.SaveFollowUp(r.param("id"), input, clock()));
  };
  router.handle("POST", "/followups", save);
  router.handle("PUT", "/followups/{id}", save);
  router.handle("DELETE", "/followups/{id}", [&store](http::ResponseWriter& w, http::Request& r) {
    http::respondStatus(w, store.DeleteFollowUp(r.param("id")));
  });
  router.handle("POST", "/followups/due", [&store, clock](http::ResponseWriter& w, http::Request&) {
    auto claimed = store.ClaimDueFollowUps(clock());
    if (!claimed) return http::respondError(w, claimed.error());
    http::respondValue(w, DueAnswer{std::move(*claimed)});
  });
}

}  // namespace velmora
