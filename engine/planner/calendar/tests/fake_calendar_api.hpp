#pragma once
// A stand-in for Google's Calendar API on loopback, speaking real HTTP. It records every request
// and serves the calendar list in pages (also a page token that repeats and a sequence that never
// ends), the event palette, events (list, insert, get, patch with entity tags and If-Match) and
// free/busy; deletion with If-Match (a deleted event stays, cancelled, as Google keeps it), and an
// insert naming an id already used is refused with 409, as Google refuses it. A patch is merged into the stored event the way Google merges one: member by member,
// also inside "start" and "end", with null removing a member; an event whose start or end then
// holds both a date and a date-time is refused, as Google refuses it.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/router.hpp"
#include "core/http/server.hpp"

namespace velmora::testing {

struct RecordedRequest {
  std::string method, path, rawQuery, body;
  std::map<std::string, std::string> query;  // first values, decoded
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A whole answer given instead of the API's own, for the next request whose path contains `path`
// (and whose method is `method`, when one is named).
struct ScriptedAnswer {
  ScriptedAnswer(std::string path, int status, std::string body, std::map<std::string, std::string> headers = {},
                 std::string method = "")
      : path(std::move(path)), status(status), body(std::move(body)), headers(std::move(headers)),
        method(std::move(method)) {}
  std::string path;
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string method;
};

class FakeCalendarAPI {
 public:
  enum class Paging { Normal, RepeatedToken, Endless };

  FakeCalendarAPI();
  ~FakeCalendarAPI();

  std::string base() const;
  std::uint16_t port() const { return server_.port(); }
  // Forgets everything served and seen.
  void reset();

  // ---- what it serves (set before the requests) ----
  void addCalendar(nlohmann::json item);  // as Google lists it: id, summary, accessRole, colours...
  void setCalendarsPerPage(std::size_t n);
  void setPaging(Paging paging);
  void setPalette(nlohmann::json eventColors);  // the "event" member of the colours reply
  // An event stored in a calendar; an etag is given when it has none.
  void putEvent(const std::string& calendarId, nlohmann::json event);
  // Lists of this calendar name a next page.
  void setMoreEvents(const std::string& calendarId);
  void setBusy(const std::string& id, nlohmann::json busy);
  void script(ScriptedAnswer answer);
  // The next insert stores its event but answers 503, as when the answer is lost on its way.
  void loseNextInsertAnswer();

  // ---- what it saw ----
  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& pathPart);
  nlohmann::json event(const std::string& calendarId, const std::string& eventId);

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  void answer(http::ResponseWriter& w, int status, const nlohmann::json& body);
  void calendarList(http::ResponseWriter& w, http::Request& r);
  void listEvents(http::ResponseWriter& w, http::Request& r);
  void insertEvent(http::ResponseWriter& w, http::Request& r);
  void getEvent(http::ResponseWriter& w, http::Request& r);
  void patchEvent(http::ResponseWriter& w, http::Request& r);
  void deleteEvent(http::ResponseWriter& w, http::Request& r);
  void freeBusy(http::ResponseWriter& w, http::Request& r);
  std::string nextEtag();

  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<ScriptedAnswer> scripted_;
  std::vector<nlohmann::json> calendars_;
  std::size_t perPage_ = 250;
  Paging paging_ = Paging::Normal;
  nlohmann::json palette_ = nlohmann::json::object();
  std::map<std::string, std::vector<nlohmann::json>> events_;
  std::map<std::string, bool> moreEvents_;
  std::map<std::string, nlohmann::json> busy_;
  int etagCounter_ = 0;
  bool loseInsertAnswer_ = false;

  http::Router router_;
  http::Server server_;
  std::thread serving_;
};

}  // namespace velmora::testing
