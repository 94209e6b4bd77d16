// The seven /calendar routes: each reads its request, runs its operation and answers.
#include "core/http/respond.hpp"
#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"

namespace velmora {

using http::Request;
using http::ResponseWriter;

namespace {

// Answers an operation's result; a token Google refused is dropped first, so the next call
// of the account gets a fresh one.
template <class T>
void answer(ResponseWriter& w, const planner& plan, const std::string& accountId, const Result<T>& result) {
  // Checked before the answer is written, and for this one error alone. The refused operation is
  // not repeated: the client still receives its error and has to call again.
  if (!result && result.error().is(kProviderRefusedAuthorization)) plan.calendarTokenRefused(accountId);
  http::respondResult(w, result);
}

}  // namespace

// The handlers capture this planner by pointer, so it must outlive the router's use of them.
void planner::calendarRoutes(http::Router& router) {
  // This route spans the accounts, so there is no single account whose token could be dropped, and
  // it answers without the helper above.
  router.handle("GET", "/calendar/accounts",
                [this](ResponseWriter& w, Request&) { http::respondResult(w, calendarAccounts(*this)); });

  router.handle("GET", "/calendar/{account}/calendars", [this](ResponseWriter& w, Request& r) {
    answer(w, *this, r.param("account"), accountCalendars(*this, r.stop, r.param("account")));
  });

  router.handle("DELETE", "/calendar/{account}", [this](ResponseWriter& w, Request& r) {
    http::respondStatus(w, disconnectCalendar(*this, r.param("account")));
  });

  router.handle("GET", "/calendar/{account}/events", [this](ResponseWriter& w, Request& r) {
    // A repeated calendarId parameter arrives as a list; with none given the list is empty, which
    // calendarIDs takes as all event-readable calendars.
    answer(w, *this, r.param("account"),
           listEvents(*this, r.stop, r.param("account"), r.query("start"), r.query("end"), r.queryValues("calendarId")));
  });

  router.handle("POST", "/calendar/{account}/availability", [this](ResponseWriter& w, Request& r) {
    availabilityInput input;
    // After a failed decode the handler writes nothing more and the operation does not run.
    if (!http::decode(w, r, input)) return;
    answer(w, *this, r.param("account"), checkAvailability(*this, r.stop, r.param("account"), input));
  });

  router.handle("POST", "/calendar/{account}/events", [this](ResponseWriter& w, Request& r) {
    meetingInput input;
    if (!http::decode(w, r, input)) return;
    answer(w, *this, r.param("account"), createEvent(*this, r.stop, r.param("account"), input));
  });

  router.handle("PATCH", "/calendar/{account}/events/{eventId}", [this](ResponseWriter& w, Request& r) {
    meetingUpdateInput input;
    if (!http::decode(w, r, input)) return;
    // The event id comes from the path, not the body, and changeEvent checks its form before
    // building a URL from it.
    answer(w, *this, r.param("account"), changeEvent(*this, r.stop, r.param("account"), r.param("eventId"), input));
  });
}

}  // namespace velmora
