#pragma once
// UID sets as the server writes them ("1:3,7,9:*") and as this client writes them.
// A set from the server is never expanded blindly: "1:4294967295" is two numbers on the wire
// and four billion entries in memory, so counting is arithmetic and listing takes a cap.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::imap {

struct UidRange {
  uint32_t first = 0;
  uint32_t last = 0;  // >= first, or the largest number when openEnded
  bool openEnded = false;  // written with "*"
};

struct UidSet {
  std::vector<UidRange> ranges;  // in the order given

  bool empty() const { return ranges.empty(); }
  bool openEnded() const;
  // Number of UIDs the set names, counted without expanding it.
  uint64_t count() const;
  // The UIDs in order; fails with limitExceeded when the set names more than maxCount or is open.
  Result<std::vector<uint32_t>> list(uint64_t maxCount) const;
};

// Parses "n", "n:m", "n:*", comma-joined. Reversed ranges are normalised; 0 and numbers that do
// not fit 32 bits are errors.
Result<UidSet> parseUidSet(std::string_view text);

// Writes exactly the given UIDs, joining adjacent numbers into ranges ("1:3,7"); the input is
// sorted and de-duplicated first. Empty input gives the empty text.
std::string formatUidSet(std::vector<uint32_t> uids);

// The source and destination UIDs of a COPYUID answer, pair by pair, when both sides are
// explicit, of equal non-zero length and small enough to list.
struct MovedUids {
  std::vector<uint32_t> source;
  std::vector<uint32_t> dest;
  bool complete = false;
};
MovedUids pairMovedUids(const UidSet& source, const UidSet& dest, uint64_t maxCount);

}  // namespace velmora::imap
