/*
 * Searches for raw header text that fits a stored hash. Candidate senders, subjects and dates are
 * spelled out from the row's fields, each combination is hashed the way the kept hash was made,
 * and the first match yields a header block. The date forms come from pairing the stored moment
 * with every listed zone and comment, so the work grows with the product of all the lists.
 */
#include "core/store/raw_fields_proof.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/mime/short_digest.hpp"

namespace velmora::rawfields {
namespace {

// Folded and unfolded forms of a header value hash alike, since a line break followed by a tab
// counts as one blank. Blanks at either end are dropped.
std::string squeezeBlanks(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct Zone {
  int minutes;  // east of UTC
  std::string text;
};

// Every offset mail is written in (quarter hours from -12:00 to +14:00), with the comment some
// mailers add after it, and the usual zone names.
std::vector<std::pair<Zone, std::string_view>> zones() {
  std::vector<std::pair<Zone, std::string_view>> out;
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNames[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"EST", -5}, {"EDT", -4},
                                     {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8},
                                     {"PDT", -7}, {"CET", 1},  {"CEST", 2}};
  static constexpr Named kComments[] = {{"UTC", 0},  {"GMT", 0},  {"CET", 1},  {"BST", 1},  {"CEST", 2},
                                        {"EET", 2},  {"EEST", 3}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                        {"CDT", -5}, {"MST", -7}, {"PDT", -7}, {"PST", -8}};
  for (int m = 0; m <= 14 * 60; m += 15)
    for (int sign : {1, -1}) {
      // Zero is listed once, as +0000, and offsets west of -12:00 are left out.
      if (sign < 0 && (m == 0 || m > 12 * 60)) continue;
      int minutes = sign * m;
      std::string text = fmt::format("{}{:02}{:02}", sign < 0 ? '-' : '+', m / 60, m % 60);
      out.push_back({Zone{minutes, text}, ""});
      // An offset gets one more entry for each comment of the same hours: 60 minutes gives +0100
      // alone, with CET and with BST.
      for (const auto& c : kComments)
        if (c.hours * 60 == minutes) out.push_back({Zone{minutes, text}, c.name});
    }
  for (const auto& n : kNames) out.push_back({Zone{n.hours * 60, std::string(n.name)}, ""});
  return out;
}

// The ways a mailer writes `moment` in `zone`: with or without the day's name, the day of the
// month with or without a leading zero, with or without a comment naming the zone.
void datesAt(std::int64_t moment, const Zone& zone, std::string_view comment, std::vector<std::string>& out) {
  using namespace std::chrono;
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is added to the moment so that the calendar types, which know only UTC, give the
  // local day and clock. Rounding down matters before 1970: moment 0 at -0500 is -18000 seconds,
  // which falls on Wed, 31 Dec 1969 at 19:00:00.
  sys_seconds local{seconds(moment + std::int64_t(zone.minutes) * 60)};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{local - day};
  unsigned weekday = std::chrono::weekday{day}.c_encoding();
  std::string tail = fmt::format(" {} {} {:02}:{:02}:{:02} {}", kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count(), zone.text);
  if (!comment.empty()) tail += fmt::format(" ({})", comment);
  unsigned d = unsigned(ymd.day());
  for (const std::string& dayText : {std::to_string(d), fmt::format("{:02}", d)}) {
    out.push_back(dayText + tail);
    out.push_back(fmt::format("{}, {}{}", kDays[weekday], dayText, tail));
    // From the 10th on both spellings of the day are the same, so a second round would only repeat
    // candidates. The 5th gives four texts, the 15th two.
    if (d >= 10) break;
  }
}

// An empty optional stands for a message with no From field at all. Without an address, that is
// tried first and then the name as the whole field; with one, the name is tried in three usual
// spellings before the bare address.
std::vector<std::optional<std::string>> senders(const StoredFields& row) {
  std::vector<std::optional<std::string>> out;
  if (row.senderEmail.empty()) {
    out.push_back(std::nullopt);
    if (!row.senderName.empty()) out.push_back(row.senderName);
    return out;
  }
  if (!row.senderName.empty()) {
    out.push_back(fmt::format("{} <{}>", row.senderName, row.senderEmail));
    out.push_back(fmt::format("\"{}\" <{}>", row.senderName, row.senderEmail));
    out.push_back(fmt::format("{} ({})", row.senderEmail, row.senderName));
  }
  out.push_back(row.senderEmail);
  out.push_back(fmt::format("<{}>", row.senderEmail));
  return out;
}

// From takes part in the hash but is not returned. The closing empty line ends the header block,
// even when neither field is present.
std::string block(const std::optional<std::string>& date, const std::optional<std::string>& subject) {
  std::string out;
  if (date) out += "Date: " + *date + "\r\n";
  if (subject) out += "Subject: " + *subject + "\r\n";
  return out + "\r\n";
}

}  // namespace

std::string keptHash(const std::optional<std::string>& date, const std::optional<std::string>& subject,
                     const std::optional<std::string>& from) {
  std::string fields;
  for (const auto* value : {&date, &subject, &from}) {
    // The sign tells an empty field ("+") from a missing one ("-"). Squeezed values hold no line
    // break, so the one added after each keeps the fields from running together.
    fields += *value ? "+" + squeezeBlanks(**value) : "-";
    fields.push_back('\n');
  }
  return sha256HexPrefix(fields, 8);
}

std::optional<std::string> provenHeaderBlock(const std::string& kept, const StoredFields& row) {
  // The column holds an empty text both for an empty Subject and for none, so such a row is tried
  // both ways.
  std::vector<std::optional<std::string>> subjects{row.subject};
  if (row.subject.empty()) subjects.push_back(std::nullopt);
  auto froms = senders(row);
  auto tryDate = [&](const std::optional<std::string>& date) -> std::optional<std::string> {
    for (const auto& subject : subjects)
      for (const auto& from : froms)
        if (keptHash(date, subject, from) == kept) return block(date, subject);
    return std::nullopt;
  };
  // A message without a Date is tried first, as that needs no moment; a match gives a block
  // without a Date line, even if the row has a moment.
  if (auto found = tryDate(std::nullopt)) return found;
  if (!row.moment) return std::nullopt;
  std::vector<std::string> dates;
  for (const auto& [zone, comment] : zones()) {
    dates.clear();
    datesAt(*row.moment, zone, comment, dates);
    for (const auto& date : dates)
      if (auto found = tryDate(date)) return found;
  }
  return std::nullopt;
}

}  // namespace velmora::rawfields
