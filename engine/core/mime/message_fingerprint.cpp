#include "core/mime/message_fingerprint.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/mime/case_fold.hpp"
#include "core/mime/header_fields.hpp"
#include "core/mime/message_date.hpp"
#include "core/mime/short_digest.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoDate = "-";
constexpr char kUnreadDate = '?';
constexpr char kUndatedBytes = '=';
constexpr std::string_view kFromList = "list";

// The placeholder a list writes for a message sent without a subject, folded.
constexpr std::string_view kNoSubject = "(no subject)";

// The words mail programs put before a reply's subject, folded: "Re" and its usual
// translations. A forward's ("Fwd", "WG", "Enc", ...) are the subject's own words: a forward
// and the message forwarded are different messages.
constexpr std::array<std::string_view, 12> kReplyWords = {
    "re", "aw", "sv", "vs", "antw", "odp", "ref", "r\xC3\xA9" "f", "rif", "res", "atb", "ynt"};

// A subject as the copies of one message share it.
struct SubjectParts {
  bool reply = false;
  std::string words;              // without tags and reply prefixes, "" for the list's placeholder
  std::vector<std::string> tags;  // distinct, folded, blanks squeezed
};

void addTag(SubjectParts& parts, std::string_view tag) {
  std::string text(utf8::trimSpace(tag));
  if (std::find(parts.tags.begin(), parts.tags.end(), text) == parts.tags.end()) parts.tags.push_back(std::move(text));
}

// The end of the tag starting at `at` ('['), or npos when the bracket does not close before
// another opens.
std::size_t tagEnd(std::string_view s, std::size_t at) {
  std::size_t close = s.find_first_of("[]", at + 1);
  return close != std::string_view::npos && s[close] == ']' ? close + 1 : std::string_view::npos;
}

// The end of the reply prefix starting at `at` ("re:", "aw:", "re[2]:", "re(2):", "re^2:",
// "re :"), or npos when none starts there.
std::size_t replyPrefixEnd(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i < s.size() && s[i] != ':' && s[i] != ' ' && s[i] != '[' && s[i] != '(' && s[i] != '^') ++i;
  if (std::find(kReplyWords.begin(), kReplyWords.end(), s.substr(at, i - at)) == kReplyWords.end())
    return std::string_view::npos;
  auto digits = [&](std::size_t from) {
    std::size_t j = from;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return j > from ? j : std::string_view::npos;
  };
  if (i < s.size() && (s[i] == '[' || s[i] == '(')) {
    char close = s[i] == '[' ? ']' : ')';
    std::size_t j = digits(i + 1);
    if (j == std::string_view::npos || j >= s.size() || s[j] != close) return std::string_view::npos;
    i = j + 1;
  } else if (i < s.size() && s[i] == '^') {
    i = digits(i + 1);
    if (i == std::string_view::npos) return std::string_view::npos;
  }
  if (i < s.size() && s[i] == ' ') ++i;
  return i < s.size() && s[i] == ':' ? i + 1 : std::string_view::npos;
}

// Tags and reply prefixes stand before the subject's words in any order (a list puts its tag
// before a reply's "Re:" or after it, a reply to the list adds another "Re:" before the tag). A
// list puts its tag at the start, so a bracketed word amid the words or ending them is the
// subject's own: "Nightly build [FAILED]" is not "Nightly build".
SubjectParts subjectParts(std::string_view decoded) {
  std::string s = foldCase(utf8::collapseSpaces(utf8::sanitize(decoded)));
  SubjectParts parts;
  std::size_t begin = 0, end = s.size();
  for (;;) {
    while (begin < end && s[begin] == ' ') ++begin;
    if (begin == end) break;
    if (s[begin] == '[') {
      std::size_t after = tagEnd(s, begin);
      if (after == std::string_view::npos) break;
      addTag(parts, std::string_view(s).substr(begin + 1, after - begin - 2));
      begin = after;
      continue;
    }
    std::size_t after = replyPrefixEnd(s, begin);
    if (after == std::string_view::npos) break;
    parts.reply = true;
    begin = after;
  }
  parts.words = s.substr(begin, end - begin);
  if (parts.words == kNoSubject) parts.words.clear();
  return parts;
}

std::string subjectFields(std::string_view subject, bool fromList) {
  SubjectParts parts = subjectParts(subject);
  std::string out = sha256HexPrefix((parts.reply ? "re:" : ":") + parts.words, 8);
  std::vector<std::string> tags;
  for (const auto& tag : parts.tags) tags.push_back("[" + sha256HexPrefix(tag, 4) + "]");
  std::sort(tags.begin(), tags.end());
  for (const auto& tag : tags) out += " " + tag;
  if (fromList) out += " " + std::string(kFromList);
  return out;
}

// Lists mark their copies with List-Id (RFC 2919) or List-Post (RFC 2369); a sender's own copy,
// a script's or a monitor's carries neither.
bool deliveredByList(std::string_view headerBlock) {
  for (std::string_view name : {"List-Id", "List-Post"})
    if (auto value = headerBlockField(headerBlock, name); value && !utf8::trimSpace(*value).empty()) return true;
  return false;
}

std::string momentOf(std::chrono::system_clock::time_point written) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(written).time_since_epoch().count());
}

// A fingerprint taken apart; `valid` is false for a text of another form.
struct Parts {
  bool valid = false;
  bool fromList = false;
  std::string_view moment, subject;
  std::vector<std::string_view> tags;
};

bool isHex(std::string_view s) {
  auto hexDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return !s.empty() && std::all_of(s.begin(), s.end(), hexDigit);
}

bool isMoment(std::string_view m) {
  if (m == kNoDate) return true;
  if (!m.empty() && (m[0] == kUnreadDate || m[0] == kUndatedBytes)) return isHex(m.substr(1));
  std::string_view digits = !m.empty() && m[0] == '-' ? m.substr(1) : m;
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Parts partsOf(std::string_view fingerprint) {
  Parts out;
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= fingerprint.size();) {
    std::size_t blank = fingerprint.find(' ', at);
    if (blank == std::string_view::npos) blank = fingerprint.size();
    fields.push_back(fingerprint.substr(at, blank - at));
    at = blank + 1;
  }
  if (fields.size() < 2 || !isMoment(fields[0]) || !isHex(fields[1])) return out;
  if (fields.back() == kFromList) {
    out.fromList = true;
    fields.pop_back();
  }
  for (std::size_t i = 2; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.size() < 3 || f.front() != '[' || f.back() != ']' || !isHex(f.substr(1, f.size() - 2))) return out;
    out.tags.push_back(f);
  }
  out.valid = true;
  out.moment = fields[0];
  out.subject = fields[1];
  return out;
}

bool includes(const std::vector<std::string_view>& all, const std::vector<std::string_view>& some) {
  return std::all_of(some.begin(), some.end(),
                     [&](std::string_view t) { return std::find(all.begin(), all.end(), t) != all.end(); });
}

// `more` is `fewer` as a list delivered it: the list's own tag added, and nothing else. A copy no
// list delivered has only the tags its sender wrote.
bool addedByList(const Parts& more, const Parts& fewer) {
  return more.fromList && more.tags.size() == fewer.tags.size() + 1 && includes(more.tags, fewer.tags);
}

std::string momentOfText(std::string_view dateText) {
  // A Date whose zone the standard does not define names a moment only its writer knew: like an
  // unreadable Date, it is compared as written. Copies of one message carry one Date text,
  // re-folded at most.
  if (auto written = parseMessageMoment(dateText)) return momentOf(*written);
  return kUnreadDate + sha256HexPrefix(utf8::collapseSpaces(utf8::sanitize(dateText)), 8);
}

}  // namespace

std::string fingerprintOfFields(std::optional<std::string_view> dateText, std::string_view subject, bool fromList) {
  std::string moment = dateText ? momentOfText(*dateText) : std::string(kNoDate);
  return moment + " " + subjectFields(subject, fromList);
}

std::string fingerprintOf(std::optional<std::chrono::system_clock::time_point> written, std::string_view subject,
                          bool fromList) {
  return (written ? momentOf(*written) : std::string(kNoDate)) + " " + subjectFields(subject, fromList);
}

std::string messageFingerprint(std::string_view headerBlock) {
  auto date = headerBlockField(headerBlock, "Date");
  auto subject = headerBlockField(headerBlock, "Subject");
  return fingerprintOfFields(date ? std::optional<std::string_view>(*date) : std::nullopt,
                             subject ? decodedHeaderText(*subject) : "", deliveredByList(headerBlock));
}

std::string wholeMessageFingerprint(std::string_view raw) {
  std::string fingerprint = messageFingerprint(raw);
  if (!fingerprint.starts_with(std::string(kNoDate) + " ")) return fingerprint;
  // Without a Date nothing in the fields tells two runs of a script apart, while the bytes of two
  // copies of one message are the same.
  return kUndatedBytes + sha256HexPrefix(raw, 8) + fingerprint.substr(kNoDate.size());
}

std::string withSubjectTakenAgain(std::string_view kept, std::string_view subject) {
  Parts parts = partsOf(kept);
  if (!parts.valid) return std::string(kept);
  return std::string(parts.moment) + " " + subjectFields(subject, parts.fromList);
}

bool fingerprintsAgree(std::string_view a, std::string_view b) {
  Parts pa = partsOf(a), pb = partsOf(b);
  if (!pa.valid || !pb.valid) return a == b;
  if (pa.moment == kNoDate || pb.moment == kNoDate || pa.moment != pb.moment) return false;
  if (pa.subject != pb.subject) return false;
  bool sameTags = pa.tags.size() == pb.tags.size() && includes(pa.tags, pb.tags);
  return sameTags || addedByList(pa, pb) || addedByList(pb, pa);
}

}  // namespace velmora
