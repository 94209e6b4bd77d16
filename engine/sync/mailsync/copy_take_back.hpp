#pragma once
// The copies a move makes on a server without MOVE. A copy counts as made only while the server
// holds it without \Deleted: a copy so marked is erased by the next expunge of any mail client,
// so an original must never go for it. A copy that cannot be taken back keeps no \Deleted mark:
// the user may then see the message twice, but never loses it.
#include <cstdint>
#include <set>
#include <vector>

#include "core/base/error.hpp"
#include "sync/imap/link.hpp"

namespace velmora::mailsync {

// The UIDs among `uids` that the selected folder holds without \Deleted.
Result<std::set<std::uint32_t>> standingUids(imap::Link& link, const std::vector<std::uint32_t>& uids);

// Marks `uids` of the selected folder \Deleted and expunges exactly them (the server has
// UIDPLUS). When the server refuses, the mark is taken off again, so the copies stand as before.
Status takeBack(imap::Link& link, const std::vector<std::uint32_t>& uids);

}  // namespace velmora::mailsync
