#pragma once
// Records that pass between the store's mail-writing methods and the sync engine.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/mime/parse_message.hpp"

namespace velmora {

// One fetched message and the server copy it was fetched from.
struct incomingMessage {
  std::string accountId;
  std::string mailboxId;
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
  parsedMessage message;
};

// What importing one message did: the thread it now belongs to and whether it was new.
struct importedMessage {
  std::string threadId;
  bool isNew = false;
};

// A further server copy of a message, found by its Message-ID and fingerprint in a header fetch.
struct LocationToAdd {
  std::uint32_t uid = 0;
  std::string headerMessageId;
  bool seen = false;
  bool flagged = false;
  std::string fingerprint;  // messageFingerprint of the fetched fields; empty matches any
};

// A move's destination folder is missing on the server: no retry can carry the move out.
inline const Sentinel kNoServerFolder{"destination folder missing on the server"};

// One queued local change waiting to be carried to the server.
struct Change {
  std::int64_t ID = 0;
  std::string AccountID;
  std::string ThreadID;
  std::string Kind;   // "seen", "flagged" or "move"
  std::string Value;  // "1"/"0", or "archive", "trash" or "inbox"
  // The newest message row when the change was queued (0: no bound): later mail is not its.
  std::int64_t UpTo = 0;
};

// The server work of one change in one folder.
struct Target {
  std::string MailboxID;
  std::string Path;
  std::string Dest;  // for a move, the destination folder's server path
  std::vector<std::uint32_t> UIDs;
};

// A conversation as its list shows it: what the account names when a change of it is given up.
struct ListedThread {
  std::string subject;
  std::vector<std::string> folders;  // names of the folders that list it, in folder order
};

}  // namespace velmora

namespace velmora {

// One copy of a message in a server folder.
struct ServerCopy {
  std::string MailboxID;
  std::string Path;
  std::uint32_t UID = 0;
};

// A copy the server made of an original at this engine's COPY or MOVE, as the server named both.
struct CopyMade {
  std::string accountId;
  std::string sourceMailbox;
  std::uint32_t sourceValidity = 0, sourceUid = 0;
  std::string copyMailbox;
  std::uint32_t copyValidity = 0, copyUid = 0;
  bool removing = false;  // the original was being marked \Deleted and expunged
};

// One COPY's or MOVE's copies: sourceUids[i] was copied to copyUids[i].
struct CopiesMade {
  std::string accountId;
  std::string sourceMailbox;
  std::uint32_t sourceValidity = 0;
  std::vector<std::uint32_t> sourceUids;
  std::string copyMailbox;
  std::uint32_t copyValidity = 0;
  std::vector<std::uint32_t> copyUids;
};

}  // namespace velmora
