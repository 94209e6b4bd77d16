#pragma once
// What tells apart different messages under one Message-ID: broken mailers and list software
// reuse ids, while the copies of one message in several folders share the moment it was written
// and its subject. Lists and servers change much else on the way (a tag before the subject, the
// From rewritten to the list's address, a footer, headers re-encoded or re-folded, the Date
// written in another zone), so only what survives that is compared. Where a rule could take two
// different messages for one, it keeps them apart: a duplicate is a nuisance, a hidden message
// is lost mail.
//
// A fingerprint is one line of fields separated by blanks:
//   - the moment: seconds since the epoch when the Date is read; "?" and a hash of its text
//     (blanks squeezed) when it is not; "-" when the message has no Date;
//   - a hash of the subject without its tags: whether it is a reply, then its words;
//   - one "[hash]" per distinct tag, in order of the hashes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The fingerprint of a header block: a whole message, or only its Date and Subject fields as a
// server hands them out; both give the same text.
std::string messageFingerprint(std::string_view headerBlock);

// The same from the fields themselves: the Date's text as written, unfolded (nothing when the
// message has none), and the decoded subject. What a store that kept the raw fields can take
// its fingerprints again from.
std::string fingerprintOfFields(std::optional<std::string_view> dateText, std::string_view subject);

// The same from a moment already read from a Date (nothing when the message has no Date) and
// the decoded subject.
std::string fingerprintOf(std::optional<std::chrono::system_clock::time_point> written, std::string_view subject);

// Whether two fingerprints are one message:
//   - the moments are the same: both Dates read and naming one second, or neither read and
//     their texts the same; a message without a Date matches nothing, not even itself;
//   - the subjects are the same once tags are set aside, reply prefixes ("Re:", "AW:", "SV:" and
//     the like, wherever they stand among the tags and however often) count as one mark, blank
//     characters of any kind as one blank, letter case is folded, and an empty subject is the
//     "(no subject)" a list writes for it;
//   - one side's tags include the other's: a list added its tag, while "[OK]" and "[FAIL]" are
//     different messages.
// A text of another form agrees only with itself.
bool fingerprintsAgree(std::string_view a, std::string_view b);

}  // namespace velmora
