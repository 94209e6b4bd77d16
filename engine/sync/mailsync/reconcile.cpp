/*
 * Brings the store's record of one server folder into line with the server and works out which
 * UIDs are still to be imported. The full pass, reconcile, opens the folder, upserts its mailbox,
 * looks for new UIDs, drops vanished ones and then updates flags; the order matters because each
 * later step uses the mailbox id or the set of known UIDs left by the earlier ones. The lighter
 * pass, refreshFlags, compares two server searches with the stored flags and neither adds nor
 * removes messages.
 */
#include "sync/mailsync/reconcile.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "sync/mailsync/fetched_fields.hpp"
#include "sync/mailsync/folder_roles.hpp"
#include "sync/mailsync/steady_numbering.hpp"

namespace velmora::mailsync {

Result<Reconciled> reconcile(SyncContext& ctx, const imap::ListData& folder, const std::optional<std::string>& role,
                             bool full, std::uint64_t storedModseq, std::uint32_t seenValidity) {
  Reconciled out;
  auto examined = examineSteadily(ctx, folder.name, seenValidity, out.settledByOpening);
  if (!examined) return fail(examined.error());
  out.uidValidity = examined->uidValidity;
  auto id = ctx.store.UpsertMailbox(ctx.accountId, folder.name, folderName(folder), role, parentPath(folder),
                                    examined->uidValidity);
  if (!id) return fail(id.error());
  out.mailboxId = *id;

  // Skipped messages count as known: they are on the server and will not be fetched again.
  auto located = ctx.store.KnownUIDs(out.mailboxId);
  if (!located) return fail(located.error());
  auto skipped = ctx.store.SkippedUIDs(out.mailboxId);
  if (!skipped) return fail(skipped.error());
  std::unordered_set<std::uint32_t> known = std::move(*located);
  known.insert(skipped->begin(), skipped->end());
  // Stays 0 when nothing is known, so the search below then starts at UID 1.
  std::uint32_t max = 0;
  for (auto uid : known) max = std::max(max, uid);

  std::vector<std::uint32_t> fresh;
  // Every UID the server has given out lies below its UIDNEXT: when that is just above the
  // highest known one, nothing new can be there, and the question costs a round trip.
  bool nothingAbove = examined->uidNext != 0 && examined->uidNext <= std::uint64_t{max} + 1;
  // With 120 as the highest known UID, a UIDNEXT of 121 skips the search and 125 leads to a search
  // of 121:*. A UIDNEXT of 0 proves nothing, so the search is made.
  if (examined->exists > 0 && !nothingAbove) {
    ctx.link.alive();
    auto found = ctx.client.uidSearch(fmt::format("UID {}:* UNDELETED", max + 1));
    if (!found) return fail(found.error());
    // "n:*" always matches the last message, even when its UID is not above n.
    for (auto uid : found->numbers)
      if (uid > max) fresh.push_back(uid);
  }

  // Ten known and two new against eleven existing means a known message is gone. Equal counts can
  // still hide a loss offset by an unknown message below the highest known UID; only a full pass
  // finds that.
  if (full || known.size() + fresh.size() != examined->exists) {
    fresh.clear();
    std::unordered_set<std::uint32_t> present;
    if (examined->exists > 0) {
      ctx.link.alive();
      auto all = ctx.client.uidSearch("UNDELETED");
      if (!all) return fail(all.error());
      for (auto uid : all->numbers) {
        present.insert(uid);
        if (!known.count(uid)) fresh.push_back(uid);
      }
    }
    // With an empty folder nothing is present, so every known UID lands here, as does a known
    // message since marked \Deleted.
    std::vector<std::uint32_t> vanished;
    for (auto uid : known)
      if (!present.count(uid)) vanished.push_back(uid);
    if (auto r = ctx.store.RemoveLocations(out.mailboxId, vanished); !r) return fail(r.error());
    if (!vanished.empty())
      if (auto r = ctx.store.ForgetSkipped(out.mailboxId, vanished); !r) return fail(r.error());
    // Keeps the flag step below from writing to locations just removed.
    for (auto uid : vanished) known.erase(uid);
    out.vanished = vanished.size();
  }

  if (!known.empty()) {
    ctx.link.alive();
    // Left empty, it makes the fetch ask for the flags of the whole folder instead of only those
    // changed since the stored modseq.
    std::optional<std::uint64_t> since;
    if (storedModseq != 0 && ctx.client.has("CONDSTORE")) since = storedModseq;
    auto flags = ctx.client.uidFetch("1:*", "(FLAGS UID)", since);
    if (!flags) return fail(flags.error());
    std::map<std::uint32_t, std::pair<bool, bool>> changed;
    for (const auto& f : *flags) {
      if (!f.uid || !f.flags || !known.count(*f.uid)) continue;
      changed[*f.uid] = {hasFlag(*f.flags, "\\Seen"), hasFlag(*f.flags, "\\Flagged")};
    }
    if (auto r = ctx.store.SetLocationFlags(out.mailboxId, changed); !r) return fail(r.error());
  }

  // Newest first, as the import expects; sorting also puts repeats side by side, which unique
  // needs.
  std::sort(fresh.begin(), fresh.end(), std::greater<>());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  out.newUids = std::move(fresh);
  return out;
}

Result<bool> refreshFlags(SyncContext& ctx, const std::string& path, const std::string& mailboxId) {
  // Held until the function returns, so the searches, the comparison and the store update all fall
  // under one lock.
  std::unique_lock<std::mutex> writes;
  if (ctx.writes) writes = std::unique_lock(*ctx.writes);
  ctx.link.alive();
  if (auto examined = ctx.client.select(path, true); !examined) return fail(examined.error());
  ctx.link.alive();
  auto flagged = ctx.client.uidSearch("FLAGGED");
  if (!flagged) return fail(flagged.error());
  ctx.link.alive();
  auto unseen = ctx.client.uidSearch("UNSEEN");
  if (!unseen) return fail(unseen.error());
  auto stored = ctx.store.LocationFlags(mailboxId);
  if (!stored) return fail(stored.error());

  std::unordered_set<std::uint32_t> isFlagged(flagged->numbers.begin(), flagged->numbers.end());
  std::unordered_set<std::uint32_t> isUnseen(unseen->numbers.begin(), unseen->numbers.end());
  std::map<std::uint32_t, std::pair<bool, bool>> changed;
  for (const auto& [uid, marks] : *stored) {
    // Same order as in reconcile, seen then flagged. A stored {false, false} whose UID is missing
    // from both searches becomes {true, false} and is written.
    std::pair<bool, bool> now{!isUnseen.count(uid), isFlagged.count(uid) > 0};
    if (now != marks) changed[uid] = now;
  }
  if (auto r = ctx.store.SetLocationFlags(mailboxId, changed); !r) return fail(r.error());
  return !changed.empty();
}

}  // namespace velmora::mailsync
