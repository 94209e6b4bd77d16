/*
 * Turns calendar data into bounded, cleaned context for the assistant. One path takes the snapshot
 * sent with a request, refuses it whole if any part is inconsistent, scores its events against the
 * words of the question and keeps the best. The other helpers work out local days, format instants
 * with an offset, and build ids and records for events read from Google. Zones are raw pointers
 * that are null for an unusable name, so callers check loadZone's result before passing it on.
 */
#include "assistant/calendar_context.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <set>

#include "assistant/assistant_service.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/case_fold.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora::assistant {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

const std::set<std::string>& keywordStopWords() {
  static const std::set<std::string> words = {
      "when", "what", "where", "who", "which", "does", "did", "are", "was", "were", "will", "with",
      "from", "this", "that", "have", "has", "into", "about", "show", "tell", "find", "calendar", "event",
      "events", "meeting", "meetings", "please", "can", "you", "my", "the", "and", "for"};
  return words;
}

// Runs of letters and decimal digits of the folded instructions; at least 3 characters, no stop
// word, no repeat, at most 12.
std::vector<std::string> keywords(const std::string& instructions) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& w : searchWords(instructions)) {
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "été" is 5
    // bytes but 3 characters, so it is long enough to stay.
    for (unsigned char c : w) chars += (c & 0xC0) != 0x80;
    if (chars < 3 || keywordStopWords().contains(w) || !seen.insert(w).second) continue;
    out.push_back(w);
    if (out.size() == 12) break;
  }
  return out;
}

// The explicit length 3 is needed: built from the bare literal, the view would end at the NUL and
// never look for it.
bool hasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

}  // namespace

const date::time_zone* loadZone(const std::string& name) {
  if (name == "Local") return nullptr;
  try {
    // locate_zone throws for a name it does not know; the catch turns that into null.
    return date::locate_zone(name.empty() ? "UTC" : name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Looks up what the zone does at 00:00 local time and converts that to an instant. In Berlin,
// 2025-03-01 has offset +01:00, so the day starts at 2025-02-28T23:00Z.
Instant startOfLocalDay(std::chrono::sys_days day, const date::time_zone* zone) {
  date::local_seconds midnight{duration_cast<seconds>(day.time_since_epoch())};
  auto info = zone->get_info(midnight);
  switch (info.result) {
    case date::local_info::nonexistent:
      // Midnight was skipped: the day begins where the clock jumped to.
      return Instant(info.second.begin);
    default:
      // Unique, or repeated (the earlier of the two midnights).
      return Instant(date::sys_seconds{midnight.time_since_epoch()} - info.first.offset);
  }
}

DayWindow localDayWindow(Instant t, const date::time_zone* zone) {
  auto local = zone->to_local(date::floor<seconds>(t));
  auto day = date::floor<date::days>(local);
  std::chrono::sys_days today{day.time_since_epoch()};
  // The end is the next date's own start, not 24 hours later, so days with a clock change come out
  // right: Berlin's 2025-03-30 runs from 23:00Z to 22:00Z, 23 hours.
  return {startOfLocalDay(today, zone), startOfLocalDay(today + date::days{1}, zone)};
}

std::optional<Instant> parseVisibleCalendarTime(const std::string& text, const date::time_zone* zone) {
  if (text.size() == 10) {
    if (!validCalendarDate(text)) return std::nullopt;
    // The date check has to come first, since std::stoi throws on text that does not start with a
    // number.
    int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
    date::sys_days day = date::year{y} / static_cast<unsigned>(m) / static_cast<unsigned>(d);
    return startOfLocalDay(std::chrono::sys_days{day.time_since_epoch()}, zone);
  }
  // Seconds and an offset are required: "Z" or "+HH:MM" after "THH:MM:SS".
  if (text.size() < 20 || text[10] != 'T' || text[16] != ':') return std::nullopt;
  return parseRFC3339(text);
}

std::string formatWithOffset(Instant t, const date::time_zone* zone) {
  auto s = date::floor<seconds>(t);
  auto info = zone->get_info(s);
  auto local = s + info.offset;
  auto offset = duration_cast<std::chrono::minutes>(info.offset).count();
  std::string text = date::format("%Y-%m-%dT%H:%M:%S", local);
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before this, because division and remainder would both carry it: -210
  // minutes must give "-03:30", not a minus in each part.
  offset = std::abs(offset);
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

// The NUL separators keep different splits apart: "ab" + "c" and "a" + "bc" hash differently. The
// first 12 digest bytes give 16 Base64 characters without padding. The "calendar:" prefix is what
// buildContext looks for when it skips ids in chat history that are not mail threads.
std::string calendarEventId(const std::string& accountId, const std::string& calendarId, const std::string& eventId) {
  std::string material = accountId + std::string(1, '\0') + calendarId + std::string(1, '\0') + eventId;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest.data());
  return "calendar:" + base64Url(std::span<const std::uint8_t>(digest.data(), 12));
}

ContextEvent contextEventOf(const calendarEvent& e, std::string id, const std::string& accountId,
                            const std::string& calendarId, const std::string& fallbackZone) {
  ContextEvent ce;
  ce.providerId = e.id;
  ce.etag = e.etag;
  ce.id = std::move(id);
  ce.accountId = accountId;
  ce.calendarId = calendarId;
  ce.summary = sanitizeAIText(e.summary, 140);
  ce.description = sanitizeAIText(e.description, 120);
  // An all-day event has no dateTime, so its plain date is used instead.
  ce.start = sanitizeAIText(e.start.dateTime.empty() ? e.start.date : e.start.dateTime, 80);
  ce.end = sanitizeAIText(e.end.dateTime.empty() ? e.end.date : e.end.dateTime, 80);
  ce.timeZone = sanitizeAIText(e.start.timeZone.empty() ? fallbackZone : e.start.timeZone, 48);
  ce.location = sanitizeAIText(e.location, 80);
  return ce;
}

Result<CalendarSnapshot> visibleCalendarContext(Store& store, const CalendarSnapshot& snap,
                                                const std::string& instructions, const std::optional<AppContext>& app) {
  if (snap.accountId.empty() || snap.accountId.size() > 256 || snap.calendarIds.empty() ||
      snap.calendarIds.size() > 50 || snap.events.size() > 2000 ||
      static_cast<std::int64_t>(snap.events.size()) > snap.totalEvents || snap.totalEvents > 2000)
    return fail(requestInvalid());
  // A snapshot that lacks events must say so itself: 100 events with a total of 150 and truncated
  // unset is refused, since the assistant would take the list for the whole range.
  bool complete = static_cast<std::int64_t>(snap.events.size()) == snap.totalEvents && !snap.partial;
  if (!complete && !snap.truncated) return fail(requestInvalid());
  auto settings = store.AccountSettings(snap.accountId);
  if (!settings || settings->authType != "google")
    return fail(problem("Choose a connected Google account for calendar context."));
  std::string zoneName = app && !app->timeZone.empty() ? app->timeZone : "UTC";
  const date::time_zone* zone = loadZone(zoneName);
  if (!zone) return fail(problem("Choose a valid time zone before including calendar context."));
  auto start = parseRFC3339(snap.start), end = parseRFC3339(snap.end);
  if (!start || !end || *end <= *start || *end - *start > std::chrono::days(43)) return fail(requestInvalid());
  std::optional<Instant> selected;
  if (app && !app->selectedDate.empty()) {
    selected = parseVisibleCalendarTime(app->selectedDate, zone);
    // The selected day's start must lie in the half-open range, so a date equal to the end is
    // refused. It must also be a plain date, although the parser accepts date-times.
    if (app->selectedDate.size() != 10 || !selected || *selected < *start || *selected >= *end)
      return fail(problem("Refresh the visible calendar range before asking about its events."));
  }
  std::set<std::string> calendars;
  for (const auto& id : snap.calendarIds)
    if (id.empty() || id.size() > 256 || hasLineBreakOrNul(id) || !calendars.insert(id).second)
      return fail(requestInvalid());
  auto words = keywords(instructions);
  // Events are ranked by closeness to the selected day, or to the start of the range when no day
  // is selected.
  Instant reference = selected.value_or(*start);

  struct Ranked {
    SnapshotEvent event;
    int score = 0;
    Instant::duration distance{};
    Instant start;
    std::size_t order = 0;
  };
  std::vector<Ranked> ranked;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < snap.events.size(); ++i) {
    const auto& e = snap.events[i];
    // Ids are unique per calendar, not overall: the same event id may appear in two calendars, but
    // a repeat within one fails the request.
    if (e.id.empty() || e.id.size() > 256 || !calendars.contains(e.calendarId) || hasLineBreakOrNul(e.id) ||
        hasLineBreakOrNul(e.calendarId) || !seen.insert({e.calendarId, e.id}).second)
      return fail(requestInvalid());
    auto s = parseVisibleCalendarTime(e.start, zone), en = parseVisibleCalendarTime(e.end, zone);
    // Overlap is enough: an event that began before the range and ends inside it passes. One that
    // ends exactly at the start, or begins exactly at the end, does not.
    if (!s || !en || *en <= *s || *s >= *end || *en <= *start) return fail(requestInvalid());
    if ((e.timeZone.empty() ? zoneName : e.timeZone).size() > 100) return fail(requestInvalid());
    Ranked r;
    r.event = e;
    r.event.summary = sanitizeAIText(e.summary, 140);
    if (r.event.summary.empty()) r.event.summary = "Untitled event";
    r.event.description = sanitizeAIText(e.description, 240);
    r.event.location = sanitizeAIText(e.location, 120);
    r.event.timeZone = sanitizeAIText(e.timeZone, 48);
    // Scoring uses the cleaned and cut text, so a word beyond the cut earns nothing. The space
    // keeps a match from spanning description and location.
    std::string summary = foldCase(r.event.summary), other = foldCase(r.event.description + " " + r.event.location);
    // Each word counts once, in the summary or else in the other text. For "budget" and "review",
    // the summary "Budget sync" with the description "Review of plans" scores 5 + 2 = 7. Matching
    // is by substring, so "plan" also finds "planning".
    for (const auto& w : words) {
      if (summary.find(w) != std::string::npos)
        r.score += 5;
      else if (other.find(w) != std::string::npos)
        r.score += 2;
    }
    r.start = *s;
    r.distance = *s - reference;
    r.order = i;
    ranked.push_back(std::move(r));
  }
  // Higher score first, then the smaller distance in either direction: an event 2 hours before the
  // reference beats one 3 hours after it. Ties go to the earlier start, then to the order sent.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    auto da = a.distance < Instant::duration::zero() ? -a.distance : a.distance;
    auto db = b.distance < Instant::duration::zero() ? -b.distance : b.distance;
    if (da != db) return da < db;
    if (a.start == b.start) return a.order < b.order;
    return a.start < b.start;
  });
  CalendarSnapshot out;
  out.accountId = snap.accountId;
  out.start = snap.start;
  out.end = snap.end;
  out.calendarIds = snap.calendarIds;
  out.totalEvents = snap.totalEvents;
  out.partial = snap.partial;
  out.truncated = snap.truncated || snap.partial || static_cast<std::int64_t>(snap.events.size()) < snap.totalEvents;
  for (auto& r : ranked) {
    // Tested before adding, so exactly 40 events do not set the flag and a 41st does. totalEvents
    // keeps the count from the snapshot.
    if (out.events.size() == 40) {
      out.truncated = true;
      break;
    }
    out.events.push_back(std::move(r.event));
  }
  return out;
}

}  // namespace velmora::assistant
