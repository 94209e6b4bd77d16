#include "core/mime/message_fingerprint.hpp"

#include "core/mime/header_fields.hpp"
#include "core/mime/message_date.hpp"
#include "core/mime/short_digest.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownMoment = "-";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A list's tag ("[dev]", "[dev:123]") may sit anywhere a list put it: before the subject, or
// after the "Re:" of a reply. The subject's own bracketed words go too, in every copy alike.
std::string withoutTags(std::string_view subject) {
  std::string out;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] == '[') {
      std::size_t close = subject.find_first_of("[]", i + 1);
      if (close != std::string_view::npos && subject[close] == ']') {
        i = close;
        out.push_back(' ');
        continue;
      }
    }
    out.push_back(subject[i]);
  }
  return out;
}

std::string subjectKey(std::string_view subject) {
  std::string out;
  bool blank = false;
  for (char c : withoutTags(subject)) {
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

std::string fingerprintOf(std::optional<std::chrono::system_clock::time_point> written, std::string_view subject) {
  std::string moment = written
                           ? std::to_string(std::chrono::floor<std::chrono::seconds>(*written).time_since_epoch().count())
                           : std::string(kUnknownMoment);
  return moment + " " + sha256HexPrefix(subjectKey(subject), 8);
}

std::string messageFingerprint(std::string_view headerBlock) {
  auto date = headerBlockField(headerBlock, "Date");
  auto subject = headerBlockField(headerBlock, "Subject");
  if (!date && !subject) return "";
  // A Date that does not parse is no moment at all; the received time that stands in for it
  // elsewhere differs from folder to folder.
  auto written = date ? parseMessageDate(*date) : std::nullopt;
  return fingerprintOf(written, subject ? decodedHeaderText(*subject) : "");
}

bool fingerprintsAgree(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto aBlank = a.find(' '), bBlank = b.find(' ');
  if (aBlank == std::string_view::npos || bBlank == std::string_view::npos) return false;
  if (a.substr(aBlank) != b.substr(bBlank)) return false;
  return a.substr(0, aBlank) == kUnknownMoment || b.substr(0, bBlank) == kUnknownMoment;
}

}  // namespace velmora
