/*
 * Parses and formats time texts by hand, with no locale or time zone database involved. The
 * readers share one cursor, at, which moves past each piece that matches; a caller has accepted
 * the whole text only when the cursor has reached its end. Failure is an empty optional or false,
 * and the cursor may then stand midway, so callers give up at once.
 */
#include "core/base/times.hpp"

#include <fmt/format.h>

namespace velmora {

namespace {

// Reads exactly `n` decimal digits at `at`, advancing it.
bool digits(std::string_view s, std::size_t& at, std::size_t n, int& out) {
  // Checked up front so that the loop can index freely. On failure at stays put, but out may hold
  // part of a number.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += n;
  return true;
}

bool literal(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// Leaves the cursor just after the day, so that a time can follow; whether anything may follow is
// for the caller to decide.
std::optional<std::chrono::year_month_day> readDate(std::string_view s, std::size_t& at) {
  int y = 0, m = 0, d = 0;
  if (!digits(s, at, 4, y) || !literal(s, at, '-') || !digits(s, at, 2, m) || !literal(s, at, '-') ||
      !digits(s, at, 2, d))
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // The digits alone allow month 13 or 30 February; ok() refuses days the calendar lacks.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::optional<Instant> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t at = 0;
  auto date = readDate(s, at);
  if (!date) return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!literal(s, at, 'T') || !digits(s, at, 2, hh) || !literal(s, at, ':') || !digits(s, at, 2, mm) ||
      !literal(s, at, ':') || !digits(s, at, 2, ss))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // Instants are counted in nanoseconds, which reach from 1677 to 2262 only.
  if (date->year() < year{1678} || date->year() > year{2261}) return std::nullopt;
  std::int64_t fraction = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // A tenth digit would be finer than a nanosecond, so it is refused rather than rounded.
      if (++count > 9) return std::nullopt;
      fraction = fraction * 10 + (s[at++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales what was read to nanoseconds: ".5" gives 5 after one digit, and eight more factors of
    // ten make it 500000000.
    for (std::size_t i = count; i < 9; ++i) fraction *= 10;
  }
  minutes offset{0};
  // A Z is consumed by the condition itself and leaves the offset at zero, so the branch has
  // nothing to do.
  if (literal(s, at, 'Z')) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int sign = s[at++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, at, 2, oh) || !literal(s, at, ':') || !digits(s, at, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = minutes{sign * (oh * 60 + om)};
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // The year check was made on the local date, and the offset can still move the instant by almost
  // a day. That fits, as nanoseconds reach some months beyond both ends of 1678 to 2261.
  Instant local = sys_days{*date} + hours{hh} + minutes{mm} + seconds{ss} + nanoseconds{fraction};
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:30 with +02:30 is 150
  // minutes less, 10:00.
  return local - offset;
}

std::string formatRFC3339Nano(Instant t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative for instants before 1970
  // too.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and, once
    // trimmed, "005". The fraction is not zero here, so a digit is always left.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

bool validCalendarDate(std::string_view text) {
  std::size_t at = 0;
  return readDate(text, at) && at == text.size();
}

std::chrono::system_clock::time_point oneYearAfter(std::chrono::system_clock::time_point t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years{1};
  // Adding a year to 29 February 2028 gives 29 February 2029, which does not exist. The last day
  // of that month, the 28th, is taken, and the next line moves on to 1 March.
  auto later = std::chrono::sys_days(ymd.ok() ? ymd : ymd.year() / ymd.month() / std::chrono::last);
  if (!ymd.ok()) later += std::chrono::days{1};
  return later + (t - day);
}

}  // namespace velmora
