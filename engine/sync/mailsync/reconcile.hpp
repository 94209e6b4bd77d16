#pragma once
// Bringing one folder's stored locations in line with the server: its UIDVALIDITY, the new UIDs
// to import, the UIDs that vanished and the flags that changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {

struct Reconciled {
  std::string mailboxId;
  std::uint32_t uidValidity = 0;
  std::vector<std::uint32_t> newUids;  // newest first
  std::size_t vanished = 0;            // stored locations the server no longer has
  // Its numbering changed only until a read-write open held it: no sign of an unsettled server.
  bool settledByOpening = false;
};

// Server refusals are returned as they are; the pass decides by their kind. `seenValidity` is
// the UIDVALIDITY of the status the pass just read (0 when unknown); `uidValidity` is the one the
// folder was read under, which a read-write open to keep its numbering may have settled.
Result<Reconciled> reconcile(SyncContext& ctx, const imap::ListData& folder, const std::optional<std::string>& role,
                             bool full, std::uint64_t storedModseq, std::uint32_t seenValidity);

// Without CONDSTORE a change of flags alone leaves a folder's status as it was, so a pass that
// skips unchanged folders would never see it. The folder the job waits on is asked each pass for
// its flagged and its unseen messages instead: two searches whose answers grow with those marks,
// not with the folder. Read and stored under the account's write lock, so a push made meanwhile
// cannot be undone by what the server said before it. True when a stored mark changed.
Result<bool> refreshFlags(SyncContext& ctx, const std::string& path, const std::string& mailboxId);

}  // namespace velmora::mailsync
