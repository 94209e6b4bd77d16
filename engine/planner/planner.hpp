#pragma once
// The planner: the engine's service for the user's planning data — Google Calendar, local tasks,
// follow-up reminders and the Linear import. It is a light object over the shared store and
// syncer with its own outgoing web client; several exist side by side (the route table's, the
// protocol service's, the assistant's), none keeps state between calls, and each may serve
// many requests at once.
//
// This header holds the service object and the Google Calendar client that the calendar routes,
// the assistant and the protocol service build on; the checks of calendar requests are in
// calendar/calendar_checks.hpp.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/json/record.hpp"
#include "core/https_client/https_client.hpp"
#include "core/https_client/provider_failures.hpp"
#include "planner/calendar/calendar_checks.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora {

class Store;
class Syncer;

// Google's Calendar API host; tests put a local stand-in in its place.
inline constexpr const char* kGoogleCalendarBase = "https://www.googleapis.com";

// Besides the shared provider sentences (core/https_client/provider_failures.hpp), a calendar write can
// meet a changed event.
inline constexpr const char* kEventChanged =
    "This event changed in Google Calendar while you were editing it. Refresh and review the latest version before "
    "saving.";

// A reply of 401: the provider refused the authorisation that was sent.
inline const Sentinel kProviderRefusedAuthorization{"the provider refused the authorization"};

// The event colour palette: sorted by id as text, and by id.
struct EventPalette {
  std::vector<calendarEventColor> colors;
  std::map<std::string, calendarEventColor> byId;
};

class planner {
 public:
  // The access token of an account's calendar grant (the keychain item "calendar:" + id).
  using CalendarTokenSupplier = std::function<Result<std::string>(const std::string& accountId)>;
  // Google refused that access token of the account's calendar grant: it must not be used again.
  using CalendarTokenRefused = std::function<void(const std::string& accountId, const std::string& accessToken)>;
  // Reads a reply body into the caller's record.
  using Destination = std::function<Status(std::string_view body)>;
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  using Query = std::vector<std::pair<std::string, std::string>>;

  planner(Store& store, Syncer& sy, web::Client http, CalendarTokenSupplier token,
          std::string calendarBase = kGoogleCalendarBase, CalendarTokenRefused refused = {});
  planner(const planner&) = delete;
  planner& operator=(const planner&) = delete;

  // The web client every planner uses: 30 s for the whole exchange, redirects not followed,
  // bodies of 2xx answers read up to 4 MiB and other bodies not read.
  static web::ClientOptions clientOptions();
  // The production token supplier: the syncer's Google token for "calendar:" + account id.
  static CalendarTokenSupplier syncerCalendarToken(Syncer& sy);
  // The production refusal: the token leaves the syncer's cache, so the next use refreshes it.
  static CalendarTokenRefused syncerCalendarTokenRefused(Syncer& sy);

  // The planner's routes on the engine's router: the calendar's (tasks, follow-ups and Linear are
  // registered by the route table from their own components).
  void routes(http::Router& router);
  // The seven /calendar routes, on any router (also the private ones that run one route in process).
  void calendarRoutes(http::Router& router);

  // One call to Google (or Linear): the body as JSON, Authorization exactly as given,
  // Content-Type application/json, then the extra headers (replacing earlier ones of the same
  // name). Every failure is one fixed sentence: no reply, a non-2xx status (412 with If-Match
  // meaning the event changed), a body over 4 MiB, or one that does not decode.
  Status requestWithHeaders(std::stop_token stop, std::string_view method, const std::string& url,
                            const std::string& authorization, const std::optional<json::Encoded>& body,
                            const Destination& destination, const HeaderList& extraHeaders = {}) const;
  template <class T>
  Status requestJSON(std::stop_token stop, std::string_view method, const std::string& url,
                     const std::string& authorization, const std::optional<json::Encoded>& body, T& destination,
                     const HeaderList& extraHeaders = {}) const {
    return requestWithHeaders(
        stop, method, url, authorization, body,
        [&destination](std::string_view text) { return json::decodeSkippingUnknown(text, destination); },
        extraHeaders);
  }

  // "Bearer " and the access token of the account's calendar grant.
  Result<std::string> calendarToken(const std::string& accountId) const;
  // A calendar call of the account was answered 401: its current token is dropped, so the next
  // call gets a fresh one instead of the refused one until it expires.
  void calendarTokenRefused(const std::string& accountId) const;
  // Every calendar of the account in Google's order (at most 100 pages of 250).
  Result<std::vector<calendarResource>> calendarResources(std::stop_token stop, const std::string& authorization) const;
  Result<EventPalette> calendarEventColors(std::stop_token stop, const std::string& authorization) const;

  // The Calendar API address of `path` with the query parameters encoded.
  std::string calendarURL(std::string_view path, const Query& query = {}) const;
  // "/calendar/v3/calendars/" + calendar id + "/events" (+ "/" + event id), ids escaped.
  static std::string eventsPath(std::string_view calendarId, std::string_view eventId = {});

  Store& store() const { return store_; }
  Syncer& syncer() const { return sy_; }

  // Serialises Linear connection changes and imports on this planner.
  std::mutex linearMu;

 private:
  Store& store_;
  Syncer& sy_;
  web::Client http_;
  CalendarTokenSupplier token_;
  std::string calendarBase_;
  CalendarTokenRefused refused_;
};

}  // namespace velmora
