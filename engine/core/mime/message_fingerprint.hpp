#pragma once
// What tells apart different messages under one Message-ID: broken mailers and list software
// reuse ids, while the copies of one message in several folders share the moment it was written
// and its subject. Lists and servers change much else on the way (a tag before the subject, the
// From rewritten to the list's address, a footer, headers re-encoded or re-folded, the Date
// written in another zone), so only what survives that is compared.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The Date as a point in time (in seconds since the epoch, or "-" when the message has no Date
// that parses), a blank, and a short hash of the decoded subject with bracketed tags taken out,
// blank runs squeezed and ASCII letters in lower case. A whole message and only its Date and
// Subject fields as a server hands them out give the same text. Empty when the block has
// neither field: nothing tells such a message apart.
std::string messageFingerprint(std::string_view headerBlock);

// The same from what is already known of a message: when it was written (nothing when its Date
// is missing) and its decoded subject.
std::string fingerprintOf(std::optional<std::chrono::system_clock::time_point> written, std::string_view subject);

// Whether two fingerprints may be one message: the same subject, written at the same moment or
// with a moment unknown on either side. A fingerprint of another form agrees only with itself.
bool fingerprintsAgree(std::string_view a, std::string_view b);

}  // namespace velmora
