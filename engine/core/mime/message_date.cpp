#include "core/mime/message_date.hpp"

#include <array>
#include <cstdint>

#include "core/mime/cfws.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::system_clock;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool atEnd() const { return pos_ == s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Folding white space and comments; false for a comment that never closes.
  bool skipCfws() { return velmora::skipCfws(s_, pos_); }

  // A run of digits of an allowed length, as a number.
  std::optional<int> number(size_t minDigits, size_t maxDigits) {
    size_t b = pos_;
    while (!atEnd() && isDigit(s_[pos_]) && pos_ - b < maxDigits + 1) ++pos_;
    size_t n = pos_ - b;
    if (n < minDigits || n > maxDigits) return std::nullopt;
    int value = 0;
    for (size_t i = b; i < pos_; ++i) value = value * 10 + (s_[i] - '0');
    return value;
  }

  std::string_view letters() {
    size_t b = pos_;
    while (!atEnd() && isAlpha(s_[pos_])) ++pos_;
    return s_.substr(b, pos_ - b);
  }

  size_t position() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<int> monthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (equalsIgnoringCase(name, kMonths[i])) return int(i + 1);
  return std::nullopt;
}

bool isDayName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  for (std::string_view d : kDays)
    if (equalsIgnoringCase(name, d)) return true;
  return false;
}

// A zone's offset east of UTC in minutes, and whether it tells the moment the time names.
struct ZoneOffset {
  int minutes = 0;
  bool known = true;
};

// A zone written as a name. The names of the standard carry their offsets, and "UTC" is as common
// in the wild and means only one thing. The military letters were defined with the wrong sign,
// so the standard says to take them as "-0000": shown as UTC, though the moment they meant may
// be hours off either way, so it is not known. Any other name ("CET", "IST") may mean anything:
// shown as UTC, as the standard says, its moment not known either. Only "J" is no zone at all.
std::optional<ZoneOffset> zoneNameOffset(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                    {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const Zone& z : kZones)
    if (equalsIgnoringCase(name, z.name)) return ZoneOffset{z.hours * 60, true};
  if (name.empty() || (name.size() == 1 && lower(name[0]) == 'j')) return std::nullopt;
  return ZoneOffset{0, false};
}

std::optional<ZoneOffset> zoneOffset(Reader& r) {
  char sign = r.peek();
  if (sign == '+' || sign == '-') {
    r.consume(sign);
    auto hhmm = r.number(4, 4);
    if (!hhmm) return std::nullopt;
    int hours = *hhmm / 100, minutes = *hhmm % 100;
    if (hours > 23 || minutes > 59) return std::nullopt;
    int offset = hours * 60 + minutes;
    return ZoneOffset{sign == '-' ? -offset : offset, true};
  }
  return zoneNameOffset(r.letters());
}

int fullYear(int year, size_t digits) {
  if (digits == 2) return year < 50 ? 2000 + year : 1900 + year;
  if (digits == 3) return 1900 + year;
  return year;
}

struct ReadDate {
  Clock::time_point at;
  bool zoneKnown = true;
};

std::optional<ReadDate> readDate(std::string_view value) {
  using namespace std::chrono;
  Reader r(value);
  if (!r.skipCfws()) return std::nullopt;
  if (isAlpha(r.peek())) {
    if (!isDayName(r.letters()) || !r.skipCfws() || !r.consume(',') || !r.skipCfws()) return std::nullopt;
  }
  auto day = r.number(1, 2);
  if (!day || !r.skipCfws()) return std::nullopt;
  auto month = monthNumber(r.letters());
  if (!month || !r.skipCfws()) return std::nullopt;
  size_t yearStart = r.position();
  auto year = r.number(2, 4);
  if (!year) return std::nullopt;
  int fullYearValue = fullYear(*year, r.position() - yearStart);
  if (!r.skipCfws()) return std::nullopt;
  auto hour = r.number(1, 2);
  if (!hour || !r.skipCfws() || !r.consume(':') || !r.skipCfws()) return std::nullopt;
  auto minute = r.number(2, 2);
  if (!minute || !r.skipCfws()) return std::nullopt;
  int second = 0;
  if (r.consume(':')) {
    if (!r.skipCfws()) return std::nullopt;
    auto s = r.number(2, 2);
    if (!s || !r.skipCfws()) return std::nullopt;
    second = *s;
  }
  auto zone = zoneOffset(r);
  if (!zone || !r.skipCfws() || !r.atEnd()) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;

  year_month_day date{std::chrono::year{fullYearValue}, std::chrono::month{unsigned(*month)},
                      std::chrono::day{unsigned(*day)}};
  if (!date.ok()) return std::nullopt;
  // Seconds since the epoch stay far inside 64 bits for four-digit years; the clock's own
  // range (nanoseconds: about 1678 to 2262) is checked before converting to it.
  std::int64_t seconds = std::int64_t(sys_days(date).time_since_epoch().count()) * 86400 +
                         std::int64_t(*hour) * 3600 + std::int64_t(*minute) * 60 + second -
                         std::int64_t(zone->minutes) * 60;
  constexpr std::int64_t kMin = duration_cast<std::chrono::seconds>(Clock::duration::min()).count() + 1;
  constexpr std::int64_t kMax = duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (seconds < kMin || seconds > kMax) return std::nullopt;
  return ReadDate{Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(seconds))), zone->known};
}

}  // namespace

std::optional<Clock::time_point> parseMessageDate(std::string_view value) {
  auto date = readDate(value);
  if (!date) return std::nullopt;
  return date->at;
}

std::optional<Clock::time_point> parseMessageMoment(std::string_view value) {
  auto date = readDate(value);
  if (!date || !date->zoneKnown) return std::nullopt;
  return date->at;
}

}  // namespace velmora
