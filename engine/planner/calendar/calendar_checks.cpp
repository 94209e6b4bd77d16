// Guest lists, identifiers, colours and the choice of calendars.
#include <map>
#include <set>

#include "planner/calendar/calendar_checks.hpp"

#include <fmt/format.h>

#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

// Guests are compared the way the rest of the engine compares addresses: Unicode case folding,
// so "Éva@example.com" and "éva@example.com" are one guest.
std::string lowered(std::string_view text) { return foldCase(text); }

// Length of the valid UTF-8 sequence of a non-ASCII character at `at`, 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t at) {
  auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  if (b >= 0xF5 || n == 0 || at + n > s.size()) return 0;
  std::uint32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  bool shortest = (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000) || n == 2;
  if (!shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// RFC 5322 dot-atom (with UTF-8 characters allowed as atext, as internationalised mail does).
bool dotAtom(std::string_view s) {
  static constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~";
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '.') {
      if (s[i + 1] == '.') return false;
      ++i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = utf8Length(s, i);
      if (n == 0) return false;
      i += n;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               specials.find(c) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// "[" dtext "]": printable ASCII other than "[", "]" and "\".
bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2))
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  return true;
}

// An entry that reads as exactly one address and nothing else: a parsed address equal to the
// whole text can only be a dot-atom local part, "@", and a dot-atom or literal domain (a quoted
// local part, a display name, angle brackets, comments or blanks would change the text).
bool bareAddress(std::string_view entry) {
  auto at = entry.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = entry.substr(0, at), domain = entry.substr(at + 1);
  return dotAtom(local) && (dotAtom(domain) || domainLiteral(domain));
}

// Valid UTF-8 without control characters: safe to quote back in a sentence.
bool shownAsIs(std::string_view text) {
  if (!utf8::isValid(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool isIdCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool validGuestsLimit(const std::vector<std::string>& guests, std::size_t most) {
  return !guestListProblem(guests, most);
}

std::optional<Error> guestListProblem(const std::vector<std::string>& guests, std::size_t most) {
  if (guests.size() > most)
    return problem(fmt::format("Invite at most {} guests. Remove {} from the guest list.", most, guests.size() - most));
  std::set<std::string> seen;
  for (const auto& guest : guests) {
    // A guest that cannot be quoted back as it is (too long, control characters, broken UTF-8)
    // is described instead of named.
    if (guest.size() > 254 || !shownAsIs(guest))
      return problem("A guest in the guest list is not an email address. Enter only addresses, separated by commas.");
    if (!bareAddress(guest))
      return problem(fmt::format(
          "The guest “{}” is not a plain email address. Enter only the address, such as name@example.com.", guest));
    if (!seen.insert(lowered(guest)).second)
      return problem(fmt::format("The guest “{}” is listed twice. Remove the repeat from the guest list.", guest));
  }
  return std::nullopt;
}

bool sameGuestEmails(const std::vector<std::string>& guests, const std::vector<calendarAttendee>& attendees) {
  if (guests.size() != attendees.size()) return false;
  std::set<std::string> wanted;
  for (const auto& g : guests) wanted.insert(lowered(g));
  for (const auto& a : attendees)
    if (!wanted.contains(lowered(a.email))) return false;
  return true;
}

std::vector<calendarAttendee> mergeCalendarAttendees(const std::vector<std::string>& guests,
                                                     const std::vector<calendarAttendee>& existing) {
  std::map<std::string, const calendarAttendee*> byAddress;
  for (const auto& a : existing) byAddress[lowered(a.email)] = &a;
  std::vector<calendarAttendee> merged;
  merged.reserve(guests.size());
  for (const auto& guest : guests) {
    auto it = byAddress.find(lowered(guest));
    if (it != byAddress.end()) {
      merged.push_back(*it->second);
    } else {
      calendarAttendee fresh;
      fresh.email = guest;
      merged.push_back(std::move(fresh));
    }
  }
  return merged;
}

bool validExistingEventID(std::string_view id) {
  if (id.empty() || id.size() > 1024) return false;
  for (char c : id)
    if (!isIdCharacter(c)) return false;
  return true;
}

bool validNewEventID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  return true;
}

bool validConferenceRequestID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id)
    if (!isIdCharacter(c)) return false;
  return true;
}

bool validEtag(std::string_view etag) {
  if (etag.empty() || etag.size() > 1024) return false;
  for (char c : etag)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string safeGoogleColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return "";
  for (char c : text.substr(1))
    if (!isHex(c)) return "";
  return std::string(text);
}

Result<std::vector<calendarResource>> calendarIDs(const std::vector<std::string>& requested,
                                                  const std::vector<calendarResource>& calendars, bool readableOnly) {
  std::vector<calendarResource> chosen;
  if (!requested.empty()) {
    if (requested.size() > 50) return fail(problem("Select at most 50 calendars at a time."));
    std::map<std::string_view, const calendarResource*> byId;
    for (const auto& c : calendars) byId[c.id] = &c;  // a later entry of the same id counts
    std::set<std::string_view> seen;
    for (const auto& id : requested) {
      if (!seen.insert(id).second) continue;
      auto it = byId.find(id);
      if (it == byId.end() || (readableOnly && !it->second->eventReadable))
        return fail(problem("Select calendars available to this Google account."));
      chosen.push_back(*it->second);
    }
    return chosen;
  }
  for (const auto& c : calendars)
    if (!readableOnly || c.eventReadable) chosen.push_back(c);
  if (chosen.size() > 50)
    return fail(problem(
        "This Google account has more than 50 readable calendars. Select up to 50 calendars for this request."));
  return chosen;
}

}  // namespace velmora
