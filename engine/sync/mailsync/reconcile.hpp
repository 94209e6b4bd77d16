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
};

// Server refusals are returned as they are; the pass decides by their kind.
Result<Reconciled> reconcile(SyncContext& ctx, const imap::ListData& folder, const std::optional<std::string>& role,
                             bool full, std::uint64_t storedModseq);

}  // namespace velmora::mailsync
