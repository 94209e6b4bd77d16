// The seven /calendar routes: each reads its request, runs its operation and answers.
#include "core/http/respond.hpp"
#include "planner/calendar/calendar_operations.hpp"
#include "planner/planner.hpp"

namespace velmora {

using http::Request;
using http::ResponseWriter;

void planner::calendarRoutes(http::Router& router) {
  router.handle("GET", "/calendar/accounts",
                [this](ResponseWriter& w, Request&) { http::respondResult(w, calendarAccounts(*this)); });

  router.handle("GET", "/calendar/{account}/calendars", [this](ResponseWriter& w, Request& r) {
    http::respondResult(w, accountCalendars(*this, r.stop, r.param("account")));
  });

  router.handle("DELETE", "/calendar/{account}", [this](ResponseWriter& w, Request& r) {
    http::respondStatus(w, disconnectCalendar(*this, r.param("account")));
  });

  router.handle("GET", "/calendar/{account}/events", [this](ResponseWriter& w, Request& r) {
    http::respondResult(w, listEvents(*this, r.stop, r.param("account"), r.query("start"), r.query("end"),
                                      r.queryValues("calendarId")));
  });

  router.handle("POST", "/calendar/{account}/availability", [this](ResponseWriter& w, Request& r) {
    availabilityInput input;
    if (!http::decode(w, r, input)) return;
    http::respondResult(w, checkAvailability(*this, r.stop, r.param("account"), input));
  });

  router.handle("POST", "/calendar/{account}/events", [this](ResponseWriter& w, Request& r) {
    meetingInput input;
    if (!http::decode(w, r, input)) return;
    http::respondResult(w, createEvent(*this, r.stop, r.param("account"), input));
  });

  router.handle("PATCH", "/calendar/{account}/events/{eventId}", [this](ResponseWriter& w, Request& r) {
    meetingUpdateInput input;
    if (!http::decode(w, r, input)) return;
    http::respondResult(w, changeEvent(*this, r.stop, r.param("account"), r.param("eventId"), input));
  });
}

}  // namespace velmora
