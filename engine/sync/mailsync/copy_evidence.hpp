#pragma once
// When an original may leave its folder after it was copied elsewhere. It may only when the
// server holds, where it went, a copy of those very bytes without \Deleted: the copy this engine
// made, known by the UID the server gave it (recorded when it was made); or, where no such record
// exists, a copy fetched from the server and found the same byte for byte. That the store shows
// two messages as one entry is never proof: look-alikes (one Message-ID, Date, sender and
// subject, another body) exist. When in doubt the message is copied again: a duplicate can be
// mended, a lost message cannot. Every path that removes mail after copying it goes through here.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/store.hpp"
#include "sync/imap/client.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/uid_set.hpp"

namespace velmora::mailsync {

// A folder as the store names it and as the server does.
struct ServerFolder {
  std::string mailboxId, path;
};

// The originals whose copy stands in the destination: original UID -> the copy's UID.
struct StandingCopies {
  std::uint32_t sourceValidity = 0;  // the UIDVALIDITY of the folder copied from
  std::map<std::uint32_t, std::uint32_t> copyOf;
};

// Which of `originals` (UIDs in `from`) have a copy that stands in `to`. Records of copies the
// server no longer holds without \Deleted are forgotten with their locations. A destination the
// server will not open holds no copy. Leaves `from` selected read-write.
Result<StandingCopies> copiesThatStand(Store& store, imap::Link& link, const ServerFolder& from, const ServerFolder& to,
                                       const std::vector<std::uint32_t>& originals);

// The UIDs among `uids` that the selected folder holds marked \Deleted.
Result<std::vector<std::uint32_t>> markedDeleted(imap::Link& link, const std::vector<std::uint32_t>& uids);

// Records the copies a COPY answered with COPYUID, in the store's record of copies made and as
// locations of their messages, at once, so that a failure later cannot lead to a second copy.
// Gives the originals paired with their copies, none (not complete) when the answer did not name
// them all: such copies are no proof.
Result<imap::MovedUids> recordCopiesMade(Store& store, const std::string& accountId,
                                                    const ServerFolder& from, std::uint32_t sourceValidity,
                                                    const ServerFolder& to, const imap::CopyResult& answer);

// Whether the copy an APPEND made stands: the server named its UID (APPENDUID) and holds it in
// `path`, under the same UIDVALIDITY, without \Deleted. What it replaces may go only then.
// Leaves `path` examined.
Result<bool> appendedCopyStands(imap::Link& link, const std::string& path, const imap::CopyResult& answer);

// Marks `originals` of the selected folder `from` \Deleted and expunges exactly them (UIDPLUS).
// Only originals whose copy copiesThatStand found, or that a COPY just made, may be given. The
// removal is noted first, so that one cut short is finished by finishCutRemovals.
Status removeOriginals(Store& store, imap::Link& link, const ServerFolder& from,
                       const std::vector<std::uint32_t>& originals);

// The removal of originals failed and they stay: the note of their removal goes.
Status keepOriginals(Store& store, const ServerFolder& from, const std::vector<std::uint32_t>& originals);

// Takes back copies this engine made in `to` (selecting it) when their originals stay, and
// forgets them. Copies the server will not take back stay, unmarked, and stay known: the next
// attempt uses them instead of copying again.
Status takeBackCopies(Store& store, imap::Link& link, const ServerFolder& to, const std::vector<std::uint32_t>& copies);

// Finishes removals of originals that were cut short (the engine killed, the line lost) between
// marking them \Deleted and expunging them: an original still marked whose recorded copy stands
// is expunged by its UID; one whose copy is gone gets its mark taken off, so it is not lost at
// the next expunge of any mail client. Gives whether the server changed.
Result<bool> finishCutRemovals(Store& store, imap::Link& link, const std::string& accountId);

}  // namespace velmora::mailsync
