/*
 * Runs an HTTP server on its own thread that answers calendar requests from JSON held in memory. A
 * request enters serve, which records it and then takes the first way that applies: a matching
 * scripted answer, a 401 when there is no bearer token, or the router and its handler. Test code
 * fills and reads the same state from another thread, so both sides take mu_. That mutex is not
 * recursive: serve lets go of it before routing, because the handlers lock it themselves. Inserts,
 * patches and deletions change the stored events, and later requests see the result.
 */
#include "planner/calendar/tests/fake_calendar_api.hpp"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using nlohmann::json;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Google's merge of a patch into a stored member: objects member by member, null removes.
void mergePatch(json& target, const json& patch) {
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  // Patching {"a":{"x":1,"y":2}} with {"a":{"x":null,"y":3}} recurses into "a", erases "x" and
  // leaves {"a":{"y":3}}. An array or plain value replaces the old member whole, and a null for a
  // member that is not there changes nothing.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null())
      target.erase(it.key());
    else if (it->is_object() && target.contains(it.key()) && target[it.key()].is_object())
      mergePatch(target[it.key()], *it);
    else
      target[it.key()] = *it;
  }
}

bool mixedTime(const json& t) { return t.is_object() && t.contains("date") && t.contains("dateTime"); }

json googleError(int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

FakeCalendarAPI::FakeCalendarAPI() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
  router_.handle("GET", "/calendar/v3/users/me/calendarList",
                 [this](http::ResponseWriter& w, http::Request& r) { calendarList(w, r); });
  router_.handle("GET", "/calendar/v3/colors", [this](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(mu_);
    answer(w, 200, {{"kind", "calendar#colors"}, {"calendar", json::object()}, {"event", palette_}});
  });
  router_.handle("GET", "/calendar/v3/calendars/{cal}/events",
                 [this](http::ResponseWriter& w, http::Request& r) { listEvents(w, r); });
  router_.handle("POST", "/calendar/v3/calendars/{cal}/events",
                 [this](http::ResponseWriter& w, http::Request& r) { insertEvent(w, r); });
  router_.handle("GET", "/calendar/v3/calendars/{cal}/events/{event}",
                 [this](http::ResponseWriter& w, http::Request& r) { getEvent(w, r); });
  router_.handle("PATCH", "/calendar/v3/calendars/{cal}/events/{event}",
                 [this](http::ResponseWriter& w, http::Request& r) { patchEvent(w, r); });
  router_.handle("DELETE", "/calendar/v3/calendars/{cal}/events/{event}",
                 [this](http::ResponseWriter& w, http::Request& r) { deleteEvent(w, r); });
  router_.handle("POST", "/calendar/v3/freeBusy", [this](http::ResponseWriter& w, http::Request& r) { freeBusy(w, r); });
  // Port 0 lets the system pick a free port, which base reads back. EXPECT is used because gtest's
  // ASSERT macros return from the function and do not compile in a constructor.
  EXPECT_TRUE(server_.listen("127.0.0.1:0").has_value());
  serving_ = std::thread([this] { (void)server_.serve(); });
}

FakeCalendarAPI::~FakeCalendarAPI() {
  // Closing comes first because join waits for serve to return, and destroying a thread that is
  // still joinable ends the program.
  server_.close();
  serving_.join();
}

std::string FakeCalendarAPI::base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

// Clears the data but leaves the server, its port and its routes alone, so a base address handed
// out earlier stays valid. Entity tags start over and can repeat earlier ones.
void FakeCalendarAPI::reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
  scripted_.clear();
  calendars_.clear();
  perPage_ = 250;
  paging_ = Paging::Normal;
  palette_ = json::object();
  events_.clear();
  moreEvents_.clear();
  busy_.clear();
  etagCounter_ = 0;
  loseInsertAnswer_ = false;
}

void FakeCalendarAPI::loseNextInsertAnswer() {
  std::lock_guard lock(mu_);
  loseInsertAnswer_ = true;
}

void FakeCalendarAPI::addCalendar(json item) {
  std::lock_guard lock(mu_);
  calendars_.push_back(std::move(item));
}
void FakeCalendarAPI::setCalendarsPerPage(std::size_t n) {
  std::lock_guard lock(mu_);
  perPage_ = n;
}
void FakeCalendarAPI::setPaging(Paging paging) {
  std::lock_guard lock(mu_);
  paging_ = paging;
}
void FakeCalendarAPI::setPalette(json eventColors) {
  std::lock_guard lock(mu_);
  palette_ = std::move(eventColors);
}
void FakeCalendarAPI::putEvent(const std::string& calendarId, json event) {
  std::lock_guard lock(mu_);
  // A tag the caller brings is kept, which lets a test fix the value that If-Match is compared
  // with.
  if (!event.contains("etag")) event["etag"] = nextEtag();
  events_[calendarId].push_back(std::move(event));
}
void FakeCalendarAPI::setMoreEvents(const std::string& calendarId) {
  std::lock_guard lock(mu_);
  moreEvents_[calendarId] = true;
}
void FakeCalendarAPI::setBusy(const std::string& id, json busy) {
  std::lock_guard lock(mu_);
  busy_[id] = std::move(busy);
}
void FakeCalendarAPI::script(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeCalendarAPI::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeCalendarAPI::requestsTo(const std::string& method, const std::string& pathPart) {
  std::vector<RecordedRequest> out;
  // Takes no lock itself, because requests does and mu_ cannot be locked twice by one thread. The
  // method must match exactly, the path only in part.
  for (auto& r : requests())
    if (r.method == method && r.path.find(pathPart) != std::string::npos) out.push_back(r);
  return out;
}

json FakeCalendarAPI::event(const std::string& calendarId, const std::string& eventId) {
  std::lock_guard lock(mu_);
  for (const auto& e : events_[calendarId])
    if (e.value("id", "") == eventId) return e;
  return nullptr;
}

// The caller must hold mu_. The quotes belong to the tag, as in HTTP, so the first one after a
// reset is "3001" with the quotes included.
std::string FakeCalendarAPI::nextEtag() { return "\"" + std::to_string(3000 + ++etagCounter_) + "\""; }

void FakeCalendarAPI::answer(http::ResponseWriter& w, int status, const json& body) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  w.writeHeader(status);
  w.write(body.dump());
}

void FakeCalendarAPI::serve(http::ResponseWriter& w, http::Request& r) {
  RecordedRequest rec;
  rec.method = r.method;
  std::string decoded;
  rec.path = http::percentDecode(r.path, decoded) ? decoded : r.path;
  rec.rawQuery = r.rawQuery;
  rec.body = r.body;
  for (const auto& [name, value] : r.headers.all()) rec.headers[lower(name)] = value;
  // Only these parameters reach rec.query; another one shows up in rawQuery alone. Testing
  // hasQuery first keeps an absent parameter out of the map.
  for (const char* name : {"maxResults", "showHidden", "fields", "pageToken", "timeMin", "timeMax", "singleEvents",
                           "orderBy", "maxAttendees", "sendUpdates", "conferenceDataVersion"})
    if (r.hasQuery(name)) rec.query[name] = r.query(name);
  std::optional<ScriptedAnswer> scripted;
  {
    // Recording and picking the script share one lock, and recording comes first, so scripted and
    // refused requests are listed too.
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it)
      if (rec.path.find(it->path) != std::string::npos && (it->method.empty() || it->method == rec.method)) {
        scripted = *it;
        // Each script serves one request. It is copied before the erase, and the loop ends at once
        // because erase invalidates the iterator.
        scripted_.erase(it);
        break;
      }
  }
  // Comes before the authorization check, so a scripted path answers whatever the request carries
  // in that header.
  if (scripted) {
    for (const auto& [name, value] : scripted->headers) w.header().set(name, value);
    w.writeHeader(scripted->status);
    w.write(scripted->body);
    return;
  }
  if (r.headers.get("Authorization").rfind("Bearer ", 0) != 0) {
    answer(w, 401, googleError(401, "Request had invalid authentication credentials."));
    return;
  }
  router_.serve(w, r);
}

void FakeCalendarAPI::calendarList(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(mu_);
  std::size_t page = 0;
  if (r.hasQuery("pageToken")) {
    std::string token = r.query("pageToken");
    // The token page-2 means index 2; a token of another form, such as the repeated one below,
    // counts as page 1.
    page = token.rfind("page-", 0) == 0 ? std::stoul(token.substr(5)) : 1;
  }
  json items = json::array();
  for (std::size_t i = page * perPage_; i < calendars_.size() && i < (page + 1) * perPage_; ++i)
    items.push_back(calendars_[i]);
  json reply{{"kind", "calendar#calendarList"}, {"etag", "\"p1\""}, {"items", items}};
  switch (paging_) {
    case Paging::Normal:
      // With 8 calendars and 3 per page, page 1 names page-2 because 6 < 8, while page 2 names
      // none because 9 is not below 8.
      if ((page + 1) * perPage_ < calendars_.size()) reply["nextPageToken"] = "page-" + std::to_string(page + 1);
      break;
    case Paging::RepeatedToken:
      reply["nextPageToken"] = "again";
      break;
    case Paging::Endless:
      // Named even past the last calendar, where items is empty. The token differs each time, so a
      // client cannot stop by spotting a repeat.
      reply["nextPageToken"] = "page-" + std::to_string(page + 1);
      break;
  }
  answer(w, 200, reply);
}

void FakeCalendarAPI::listEvents(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(mu_);
  std::string cal = r.param("cal");
  json items = json::array();
  // The query's time range and order are not applied; the stored events go out in insertion order,
  // cancelled ones included.
  for (const auto& e : events_[cal]) items.push_back(e);
  json reply{{"kind", "calendar#events"}, {"summary", cal}, {"items", items}};
  if (moreEvents_[cal]) reply["nextPageToken"] = "next-token";
  answer(w, 200, reply);
}

void FakeCalendarAPI::insertEvent(http::ResponseWriter& w, http::Request& r) {
  // With exceptions off, bad JSON parses to a discarded value, which is_object turns down like an
  // array or a number.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return answer(w, 400, googleError(400, "Parse Error"));
  std::lock_guard lock(mu_);
  // Google keeps an event's id for good, also once the event is cancelled.
  if (body.contains("id"))
    for (const auto& e : events_[r.param("cal")])
      if (e.value("id", "") == body.value("id", "")) return answer(w, 409, googleError(409, "The requested identifier already exists."));
  json stored = body;
  stored["kind"] = "calendar#event";
  stored["etag"] = nextEtag();
  stored["status"] = "confirmed";
  stored["htmlLink"] = "https://calendar.example/event?eid=" + body.value("id", "");
  stored["creator"] = {{"email", "me@example.com"}, {"self", true}};
  stored["organizer"] = {{"email", r.param("cal")}, {"self", true}};
  stored["sequence"] = 0;
  if (body.contains("conferenceData"))
    stored["conferenceData"] = {{"createRequest", body["conferenceData"]["createRequest"]},
                                {"entryPoints", json::array({{{"entryPointType", "video"}}})}};
  events_[r.param("cal")].push_back(stored);
  // The event is already stored here, so a retry with the same id meets the 409 above. The flag
  // works once, and an insert refused earlier does not use it up.
  if (loseInsertAnswer_) {
    loseInsertAnswer_ = false;
    return answer(w, 503, googleError(503, "Backend Error"));
  }
  answer(w, 200, stored);
}

void FakeCalendarAPI::deleteEvent(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(mu_);
  for (auto& e : events_[r.param("cal")]) {
    if (e.value("id", "") != r.param("event")) continue;
    // Checked before If-Match, so deleting twice gives 410 even with an outdated tag.
    if (e.value("status", "") == "cancelled") return answer(w, 410, googleError(410, "Resource has been deleted"));
    std::string ifMatch = r.headers.get("If-Match");
    if (!ifMatch.empty() && ifMatch != e.value("etag", "")) return answer(w, 412, googleError(412, "Precondition Failed"));
    // The entry stays so that its id remains taken for insertEvent, and the new tag makes earlier
    // ones fail If-Match.
    e["status"] = "cancelled";
    e["etag"] = nextEtag();
    w.writeHeader(204);
    return;
  }
  answer(w, 404, googleError(404, "Not Found"));
}

void FakeCalendarAPI::getEvent(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(mu_);
  for (const auto& e : events_[r.param("cal")])
    if (e.value("id", "") == r.param("event")) return answer(w, 200, e);
  answer(w, 404, googleError(404, "Not Found"));
}

void FakeCalendarAPI::patchEvent(http::ResponseWriter& w, http::Request& r) {
  json patch = json::parse(r.body, nullptr, false);
  if (!patch.is_object()) return answer(w, 400, googleError(400, "Parse Error"));
  std::lock_guard lock(mu_);
  for (auto& e : events_[r.param("cal")]) {
    if (e.value("id", "") != r.param("event")) continue;
    std::string ifMatch = r.headers.get("If-Match");
    if (!ifMatch.empty() && ifMatch != e.value("etag", "")) return answer(w, 412, googleError(412, "Precondition Failed"));
    // Merging into a copy leaves the stored event untouched when the result is refused.
    json merged = e;
    mergePatch(merged, patch);
    if (mixedTime(merged["start"]) || mixedTime(merged["end"]))
      return answer(w, 400, googleError(400, "Invalid start time."));
    merged["etag"] = nextEtag();
    e = merged;
    return answer(w, 200, e);
  }
  answer(w, 404, googleError(404, "Not Found"));
}

void FakeCalendarAPI::freeBusy(http::ResponseWriter& w, http::Request& r) {
  json body = json::parse(r.body, nullptr, false);
  // On a mutable object operator[] adds a missing items as null, so the check ends in a 400
  // instead of an exception.
  if (!body.is_object() || !body["items"].is_array()) return answer(w, 400, googleError(400, "Bad Request"));
  std::lock_guard lock(mu_);
  json calendars = json::object();
  for (const auto& item : body["items"]) {
    // An id never given to setBusy gets its own notFound error, while the reply as a whole stays
    // 200.
    std::string id = item.value("id", "");
    if (busy_.contains(id))
      calendars[id] = {{"busy", busy_[id]}};
    else
      calendars[id] = {{"errors", json::array({{{"domain", "global"}, {"reason", "notFound"}}})}, {"busy", json::array()}};
  }
  answer(w, 200,
         {{"kind", "calendar#freeBusy"}, {"timeMin", body["timeMin"]}, {"timeMax", body["timeMax"]}, {"calendars", calendars}});
}

}  // namespace velmora::testing
