#pragma once
// Which stored message an arriving one is. A message is stored once per Message-ID and
// fingerprint (messageFingerprint): its copies in other folders agree on both and become further
// locations, while a different message that reuses the Message-ID is stored beside it under an
// id of its own.
#include <optional>
#include <string>

#include "core/store/mail_sql.hpp"

namespace velmora::mailidentity {

struct Identity {
  std::string id;                       // the stored message's id, or the id a new one takes
  std::optional<std::string> threadId;  // set when the message is stored already
};

// The first message under a Message-ID keeps the plain id (account id, "/", Message-ID), as
// every message did before fingerprints were kept; a later, different one takes that id and
// "~" and a short hash of its fingerprint. A row or an arrival without a fingerprint matches
// any: nothing tells it apart. A stored message whose fingerprint is the same is preferred to
// one that only agrees with it (fingerprintsAgree).
Result<Identity> resolve(mailsql::Queries& db, const std::string& accountId, const std::string& headerId,
                         const std::string& fingerprint);

// Joins again the copies of one message that were stored as different messages, inside the
// caller's transaction: every stored fingerprint is brought to today's form where that changes it
// (a row whose Date cannot be told from its arrival keeps one that agrees with nothing else), and
// the rows under one Message-ID that agree become the first of them (the plain id where there is
// one), with every location, reference and queued change of the others, their conversations
// merged: what the import of the same messages would have made of them.
Status rejoinSplitCopies(mailsql::Queries& db);

// An engine that compared subjects without their bracketed words and took a Date it could not
// read for no moment at all stored some different messages as one: the row holds the text of one
// and the places of the others too. The plain trace is one row at two places in one folder. Those
// places are let go, inside the caller's transaction, and their folders marked to be read again:
// the next pass reads each place's Date and Subject, finds the row that is the message there, and
// fetches only a message no row holds. Gives the rows that were let go.
Result<std::vector<std::string>> releaseFoldedPlaces(mailsql::Queries& db);

}  // namespace velmora::mailidentity
