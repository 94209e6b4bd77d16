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
//   - the moment: seconds since the epoch when the Date is read and its zone says where it was
//     written; "?" and a hash of its text (blanks squeezed) when it is not; "=" and a hash of the
//     whole message when it has no Date and its bytes were at hand; "-" when it has no Date and
//     only its fields were;
//   - a hash of the subject without its tags: whether it is a reply, then its words;
//   - one "[hash]" per distinct tag, in order of the hashes;
//   - "list" when a list delivered the copy (it carries List-Id or List-Post).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The fingerprint of a header block: a whole message's, or only its Date, Subject, List-Id and
// List-Post fields as a server hands them out; both give the same text while the message has a
// Date.
std::string messageFingerprint(std::string_view headerBlock);

// The fingerprint of a whole message as its bytes are: the same as messageFingerprint, except
// that a message without a Date is known by its bytes, so a byte-for-byte copy of it is one with
// it.
std::string wholeMessageFingerprint(std::string_view raw);

// The same from the fields themselves: the Date's text as written, unfolded (nothing when the
// message has none), the decoded subject, and whether a list delivered the copy. What a store
// that kept the raw fields can take its fingerprints again from.
std::string fingerprintOfFields(std::optional<std::string_view> dateText, std::string_view subject,
                                bool fromList = false);

// The same from a moment already read from a Date (nothing when the message has no Date) and
// the decoded subject.
std::string fingerprintOf(std::optional<std::chrono::system_clock::time_point> written, std::string_view subject,
                          bool fromList = false);

// `kept` with its subject's fields taken again from `subject` by today's rule, its moment and its
// list mark as they were; `kept` itself when it is of another form.
std::string withSubjectTakenAgain(std::string_view kept, std::string_view subject);

// Whether two fingerprints are one message:
//   - the moments are the same: both Dates read and naming one second, or neither read and
//     their texts the same, or both messages without a Date and their bytes the same; a
//     message without a Date whose bytes were not at hand matches nothing, not even itself;
//   - the subjects are the same once tags are set aside, reply prefixes ("Re:", "AW:", "SV:" and
//     the like, wherever they stand among the tags and however often) count as one mark, blank
//     characters of any kind as one blank, letter case is folded, and an empty subject is the
//     "(no subject)" a list writes for it;
//   - the tags are the same, or one side is a copy a list delivered and has one tag more, its
//     list's: "[OK]" and "[FAIL]" are different messages, and so are "disk full" and "[RESOLVED]
//     disk full" that no list delivered.
// A text of another form agrees only with itself.
bool fingerprintsAgree(std::string_view a, std::string_view b);

}  // namespace velmora
