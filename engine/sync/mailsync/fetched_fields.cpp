/*
 * Turns pieces of a FETCH answer's text into values the sync can compare: flags, section names, a
 * message identifier, a point in time. The functions keep no state and need no order of calls.
 * Text they cannot use gives false, an empty string or no value, not an error, so callers must
 * check for that.
 */
#include "sync/mailsync/fetched_fields.hpp"

#include <array>
#include <cctype>

#include <date/date.h>

#include "core/mime/header_fields.hpp"
#include "core/mime/message_ids.hpp"

namespace velmora::mailsync {

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags)
    if (f == flag) return true;
  return false;
}

// Quotes are dropped from `answered` only, so `asked` must come without quotes and in upper case.
bool sameSection(std::string_view answered, std::string_view asked) {
  std::string bare;
  for (char c : answered)
    if (c != '"') bare += c;
  return bare == asked;
}

std::string headerMessageId(std::string_view headerSection) {
  auto value = headerBlockField(headerSection, "Message-ID");
  if (!value) return "";
  // When the field lists several identifiers, the first one counts.
  auto ids = parseMessageIdList(*value);
  if (!ids || ids->empty()) return "";
  return ids->front();
}

namespace {

// Callers pass at most four characters, so `out` cannot overflow; a sign or blank fails.
bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseInternalDate(std::string_view t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz
  if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
  std::size_t dash = t.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > 2) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  if (!digits(t.substr(0, dash), day)) return std::nullopt;
  std::string_view rest = t.substr(dash + 1);
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // After the day's dash exactly 23 characters remain, as in "Jul-1996 02:44:25 -0700"; this check
  // keeps the fixed offsets below in range.
  if (rest.size() != 23 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' || rest[14] != ':' || rest[17] != ' ')
    return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (rest.substr(0, 3) == kMonths[i]) month = i + 1;
  if (!month) return std::nullopt;
  char sign = rest[18];
  if ((sign != '+' && sign != '-') || !digits(rest.substr(4, 4), year) || !digits(rest.substr(9, 2), hh) ||
      !digits(rest.substr(12, 2), mm) || !digits(rest.substr(15, 2), ss) || !digits(rest.substr(19, 4), zone))
    return std::nullopt;
  // Second 60 allows a leap second, which the sum below carries into the next minute.
  if (hh > 23 || mm > 59 || ss > 60 || zone % 100 > 59) return std::nullopt;
  // The clock counts nanoseconds from 1970 in 64 bits: years outside about 1678–2262 would
  // overflow it when converted, so they do not parse.
  if (year < 1678 || year > 2261) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{static_cast<unsigned>(day)}};
  // Rejects days the month lacks, such as 31 February or day 0.
  if (!ymd.ok()) return std::nullopt;
  auto local = date::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
  // The zone is read as one number: 0530 becomes 530, giving 5 hours and 30 minutes.
  auto offset = std::chrono::hours(zone / 100) + std::chrono::minutes(zone % 100);
  // Zones east of UTC are ahead, so theirs is subtracted: 02:44:25 -0700 becomes 09:44:25 UTC.
  return sign == '+' ? local - offset : local + offset;
}

}  // namespace velmora::mailsync
