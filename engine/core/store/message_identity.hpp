#pragma once
// Which stored message an arriving one is. A message is stored once per Message-ID and
// fingerprint: its copies in other folders share both and become further locations, while a
// different message that reuses the Message-ID is stored beside it under an id of its own.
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
// "~" and its fingerprint. A row or an arrival without a fingerprint matches any: nothing tells
// it apart.
Result<Identity> resolve(mailsql::Queries& db, const std::string& accountId, const std::string& headerId,
                         const std::string& fingerprint);

}  // namespace velmora::mailidentity
