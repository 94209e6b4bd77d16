// Time-zone names, checked against the system's zone database. Kept in one file because only
// this one needs the database.
#include <date/tz.h>

#include "planner/calendar/calendar_checks.hpp"

namespace velmora {
namespace {

// Zone names are made of these; anything else (dots included, so no "..") is not a zone and
// never reaches the database.
bool plausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  char previous = 0;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '+' || c == '/';
    if (!ok || (c == '/' && previous == '/')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

bool zoneLoads(std::string_view name) {
  if (name.empty()) return true;  // UTC
  if (!plausibleZoneName(name)) return false;
  try {
    // The database is the list read from the system's zone directory; the name is looked up in it.
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmora
