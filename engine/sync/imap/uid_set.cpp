/*
 * Parses UID set text into ranges, and counts, lists, formats and pairs such sets. Ranges stay
 * compact until list() expands them, which it does after checking openEnded() and count() against
 * the caller's cap. pairMovedUids relies on that check for both of its sides.
 */
#include "sync/imap/uid_set.hpp"

#include <algorithm>
#include <limits>

#include "sync/imap/numbers.hpp"

namespace velmora::imap {

bool UidSet::openEnded() const {
  return std::any_of(ranges.begin(), ranges.end(), [](const UidRange& r) { return r.openEnded; });
}

uint64_t UidSet::count() const {
  uint64_t n = 0;
  // Widened first, because 1:4294967295 plus another range passes 32 bits. Overlaps count twice:
  // 1:3,2 gives 4.
  for (const auto& r : ranges) n += uint64_t{r.last} - r.first + 1;
  return n;
}

Result<std::vector<uint32_t>> UidSet::list(uint64_t maxCount) const {
  // The open check is needed on its own, since a lone "*" counts as just one UID.
  if (openEnded() || count() > maxCount) return fail(limitExceeded());
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(count()));
  // The counter has 64 bits; a 32-bit one would wrap to 0 after 4294967295 and the loop would not
  // end.
  for (const auto& r : ranges)
    for (uint64_t u = r.first; u <= r.last; ++u) out.push_back(static_cast<uint32_t>(u));
  return out;
}

Result<UidSet> parseUidSet(std::string_view text) {
  UidSet set;
  if (text.empty()) return fail("empty UID set");
  size_t pos = 0;
  // Reads one number or "*" at pos and moves pos past it.
  auto number = [&](uint32_t& out, bool& star) -> Status {
    star = false;
    if (pos < text.size() && text[pos] == '*') {
      ++pos;
      star = true;
      out = std::numeric_limits<uint32_t>::max();
      return {};
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    auto n = parseNumber32(text.substr(start, pos - start));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("UID 0 in a UID set");
    out = *n;
    return {};
  };
  while (true) {
    UidRange r;
    bool star1 = false, star2 = false;
    if (auto s = number(r.first, star1); !s) return fail(s.error());
    r.last = r.first;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (auto s = number(r.last, star2); !s) return fail(s.error());
    }
    r.openEnded = star1 || star2;
    if (r.openEnded) {
      // The star may come first: "*:5" becomes 5 up to the largest number.
      r.first = std::min(r.first, r.last);
      r.last = std::numeric_limits<uint32_t>::max();
    } else if (r.first > r.last) {
      std::swap(r.first, r.last);
    }
    set.ranges.push_back(r);
    if (pos == text.size()) break;
    if (text[pos] != ',') return fail("malformed UID set");
    // Another number must follow, so "1," is refused.
    ++pos;
  }
  return set;
}

std::string formatUidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  size_t i = 0;
  while (i < uids.size()) {
    // j runs to the end of the adjacent numbers: 1, 2, 3, 7 gives "1:3" and then "7".
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) {
      out += ':';
      out += std::to_string(uids[j]);
    }
    i = j + 1;
  }
  return out;
}

MovedUids pairMovedUids(const UidSet& source, const UidSet& dest, uint64_t maxCount) {
  MovedUids m;
  if (source.empty() || dest.empty() || source.openEnded() || dest.openEnded()) return m;
  // UIDs are paired by position, so unequal counts leave the result empty and incomplete.
  if (source.count() != dest.count()) return m;
  auto s = source.list(maxCount);
  auto d = dest.list(maxCount);
  if (!s || !d) return m;
  m.source = std::move(*s);
  m.dest = std::move(*d);
  m.complete = true;
  return m;
}

}  // namespace velmora::imap
