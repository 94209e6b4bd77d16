/*
 * Sets up the planner with its web client limits and the two callbacks that tie calendar calls to
 * the syncer's Google tokens. Both callbacks build the token's key with calendarItem, so a refusal
 * reaches the same entry the token came from. Route registration passes straight on to the
 * calendar routes.
 */
#include "planner/planner.hpp"

#include "sync/accounts/account_identity.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

planner::planner(Store& store, Syncer& sy, web::Client http, CalendarTokenSupplier token, std::string calendarBase,
                 CalendarTokenRefused refused)
    : store_(store),
      sy_(sy),
      http_(std::move(http)),
      token_(std::move(token)),
      calendarBase_(std::move(calendarBase)),
      refused_(std::move(refused)) {
  while (!calendarBase_.empty() && calendarBase_.back() == '/') calendarBase_.pop_back();
}

web::ClientOptions planner::clientOptions() {
  web::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.maxBody = 4 * 1024 * 1024;
  options.bodyOnlyOn2xx = true;
  return options;
}

planner::CalendarTokenSupplier planner::syncerCalendarToken(Syncer& sy) {
  // The callback holds the syncer by reference, so the syncer must outlive every copy of it.
  return [&sy](const std::string& accountId) { return sy.googleAccessToken(calendarItem(accountId)); };
}

planner::CalendarTokenRefused planner::syncerCalendarTokenRefused(Syncer& sy) {
  return [&sy](const std::string& accountId, const std::string& accessToken) {
    sy.googleTokenRefused(calendarItem(accountId), accessToken);
  };
}

void planner::routes(http::Router& router) { calendarRoutes(router); }

}  // namespace velmora
