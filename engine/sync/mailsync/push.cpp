// Carrying queued local changes to the server: flags with STORE; moves with MOVE, or with COPY,
// STORE \Deleted and UID EXPUNGE of exactly the copied messages where the server has no MOVE.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {
namespace {

// The most UIDs one COPYUID answer is read into.
constexpr std::uint64_t kMaxMovedUids = 1u << 20;

bool transient(const Error& e) { return e.is(imap::kRefusedTransiently); }

std::string destinationId(const SyncContext& ctx, const Target& t) { return ctx.accountId + "/" + t.Dest; }

// The target's UIDs whose message already has a copy in the destination folder: an earlier
// attempt copied them before it failed, and copying again would leave duplicates there.
Result<std::set<std::uint32_t>> alreadyCopied(SyncContext& ctx, const Target& t) {
  std::set<std::uint32_t> out;
  auto conn = ctx.store.writer();
  for (auto uid : t.UIDs) {
    auto there = conn->one<bool>(
        "SELECT EXISTS(SELECT 1 FROM message_locations s JOIN message_locations d ON d.message_id = s.message_id "
        "WHERE s.mailbox_id = ? AND s.uid = ? AND d.mailbox_id = ?)",
        t.MailboxID, static_cast<std::int64_t>(uid), destinationId(ctx, t));
    if (!there) return fail(there.error());
    if (*there) out.insert(uid);
  }
  return out;
}

// Records the copies a COPY made as further locations of their messages, at once, so that a
// failure later in the move cannot lead to a second copy.
Status recordCopies(SyncContext& ctx, const Target& t, const imap::MovedUids& moved) {
  auto tx = ctx.store.begin();
  if (!tx) return fail(tx.error());
  for (std::size_t i = 0; i < moved.source.size(); ++i) {
    if (auto r = tx->run("INSERT OR REPLACE INTO message_locations (mailbox_id, uid, message_id, seen, flagged) "
                         "SELECT ?, ?, message_id, seen, flagged FROM message_locations WHERE mailbox_id = ? AND uid = ?",
                         destinationId(ctx, t), static_cast<std::int64_t>(moved.dest[i]), t.MailboxID,
                         static_cast<std::int64_t>(moved.source[i]));
        !r)
      return fail(r.error());
  }
  return tx->commit();
}

// Undoes the copies of a move the server then refused to finish, so the destination does not
// keep a second copy of mail that stays where it was.
Status removeCopies(SyncContext& ctx, const Target& t, const std::vector<std::uint32_t>& copies) {
  if (copies.empty()) return {};
  std::string set = imap::formatUidSet(copies);
  ctx.link.alive();
  if (auto s = ctx.client.select(t.Dest, false); !s) return fail(s.error());
  ctx.link.alive();
  if (auto s = ctx.client.uidStore(set, "+FLAGS.SILENT", {"\\Deleted"}); !s) return s;
  ctx.link.alive();
  if (auto s = ctx.client.uidExpunge(set); !s) return s;
  return ctx.store.RemoveLocations(destinationId(ctx, t), copies);
}

Status copyAndExpunge(SyncContext& ctx, const Target& t) {
  auto copied = alreadyCopied(ctx, t);
  if (!copied) return fail(copied.error());
  std::vector<std::uint32_t> toCopy;
  for (auto uid : t.UIDs)
    if (!copied->count(uid)) toCopy.push_back(uid);

  std::vector<std::uint32_t> copiesMade;
  if (!toCopy.empty()) {
    ctx.link.alive();
    auto r = ctx.client.uidCopy(imap::formatUidSet(toCopy), t.Dest);
    if (!r) return fail(r.error());
    auto moved = imap::pairMovedUids(r->sourceUids, r->destUids, kMaxMovedUids);
    if (r->hasUids && moved.complete) {
      if (auto s = recordCopies(ctx, t, moved); !s) return s;
      copiesMade = moved.dest;
    }
  }
  std::string set = imap::formatUidSet(t.UIDs);
  ctx.link.alive();
  Status deleted = ctx.client.uidStore(set, "+FLAGS.SILENT", {"\\Deleted"});
  if (deleted) {
    ctx.link.alive();
    deleted = ctx.client.uidExpunge(set);
  }
  if (!deleted) {
    const Error& e = deleted.error();
    if (imap::isRefusal(e) && !transient(e)) {
      // The originals stay: take back the copies, then count the refusal.
      if (auto s = ctx.client.uidStore(set, "-FLAGS.SILENT", {"\\Deleted"}); !s && !imap::isRefusal(s.error())) return s;
      if (auto s = removeCopies(ctx, t, copiesMade); !s && !imap::isRefusal(s.error())) return s;
    }
    return fail(e);
  }
  return ctx.store.RemoveLocations(t.MailboxID, t.UIDs);
}

Status moveTarget(SyncContext& ctx, const Target& t) {
  bool canMove = ctx.client.has("MOVE");
  if (!canMove && !ctx.client.has("UIDPLUS"))
    return fail(problem("This server can't move mail without risking other deleted mail."));
  if (!canMove) return copyAndExpunge(ctx, t);
  ctx.link.alive();
  auto r = ctx.client.uidMove(imap::formatUidSet(t.UIDs), t.Dest);
  if (!r) return fail(r.error());
  auto moved = imap::pairMovedUids(r->sourceUids, r->destUids, kMaxMovedUids);
  if (r->hasUids && moved.complete)
    return ctx.store.MoveLocations(t.MailboxID, moved.source, destinationId(ctx, t), moved.dest);
  // Without the new UIDs the next pass finds the messages in the destination by Message-ID.
  return ctx.store.RemoveLocations(t.MailboxID, t.UIDs);
}

using Placed = std::set<std::pair<std::string, std::uint32_t>>;  // (mailbox id, UID)

// Sets or clears the flag on the target's UIDs not yet done. The server reports the flags of
// every message it holds; a UID it does not report (and does not know when asked) was moved away
// since the store last looked, and its location is forgotten. Gives true when one was.
Result<bool> storeFlagOn(SyncContext& ctx, const Change& change, const Target& t, Placed& done) {
  std::vector<std::uint32_t> uids;
  for (auto uid : t.UIDs)
    if (!done.count({t.MailboxID, uid})) uids.push_back(uid);
  if (uids.empty()) return false;
  std::string flag = change.Kind == "seen" ? "\\Seen" : "\\Flagged";
  bool on = change.Value != "0";
  ctx.link.alive();
  auto reported = ctx.client.uidStoreReported(imap::formatUidSet(uids), on ? "+FLAGS" : "-FLAGS", {flag});
  if (!reported) return fail(reported.error());
  std::set<std::uint32_t> there(reported->begin(), reported->end());
  std::vector<std::uint32_t> unreported;
  for (auto uid : uids)
    if (!there.count(uid)) unreported.push_back(uid);
  if (!unreported.empty()) {
    // Some servers leave out messages whose flags did not change: ask before forgetting any.
    ctx.link.alive();
    auto held = ctx.client.uidFetch(imap::formatUidSet(unreported), "(UID FLAGS)");
    if (!held) return fail(held.error());
    for (const auto& f : *held)
      if (f.uid) there.insert(*f.uid);
  }
  std::vector<std::uint32_t> stored, gone;
  for (auto uid : uids) (there.count(uid) ? stored : gone).push_back(uid);
  if (auto s = ctx.store.MarkLocations(t.MailboxID, stored, change.Kind, change.Value == "1"); !s) return fail(s.error());
  for (auto uid : stored) done.insert({t.MailboxID, uid});
  if (gone.empty()) return false;
  logf("sync {}: {} of {} UIDs in {} were moved away before their flags were set", ctx.accountId, gone.size(),
       uids.size(), t.Path);
  if (auto s = ctx.store.RemoveLocations(t.MailboxID, gone); !s) return fail(s.error());
  return true;
}

// A flag change is done once every message it concerns has the flag in a folder where the server
// holds it. Locations found stale are re-resolved once from the store's other copies; mail with
// no known copy left waits for the next pass to find it, and the change is tried again then.
Status applyFlags(SyncContext& ctx, const Change& change, std::vector<Target> targets) {
  Placed done;
  for (int round = 0; round < 2; ++round) {
    bool moved = false;
    for (const auto& t : targets) {
      ctx.link.alive();
      if (auto s = ctx.client.select(t.Path, false); !s) return fail(s.error());
      auto r = storeFlagOn(ctx, change, t, done);
      if (!r) return fail(r.error());
      moved = moved || *r;
    }
    if (!moved) break;
    auto again = ctx.store.ChangeTargets(change);
    if (!again) return fail(again.error());
    targets = std::move(*again);
  }
  auto unplaced = ctx.store.ChangeHasUnplacedMail(change);
  if (!unplaced) return fail(unplaced.error());
  if (*unplaced) {
    ctx.memory.pushAfterPass = true;
    return fail(requestInvalid().wrap("its mail is not in a known server folder yet"));
  }
  return {};
}

Status apply(SyncContext& ctx, const Change& change, const std::vector<Target>& targets) {
  {
    auto conn = ctx.store.writer();
    auto queued = conn->one<bool>("SELECT EXISTS(SELECT 1 FROM pending_changes WHERE id=?)", change.ID);
    if (!queued) return fail(queued.error());
    if (!*queued) return {};
  }
  if (change.Kind != "move") return applyFlags(ctx, change, targets);
  for (const auto& t : targets) {
    ctx.link.alive();
    if (auto s = ctx.client.select(t.Path, false); !s) return fail(s.error());
    ctx.link.alive();
    if (auto s = moveTarget(ctx, t); !s) return s;
  }
  return {};
}

// True when a newer move of the same thread is queued behind this one: only the newest move is
// carried out, so an older one can never undo it.
bool supersededMove(const Change& change, const std::vector<Change>& queue) {
  if (change.Kind != "move") return false;
  return std::any_of(queue.begin(), queue.end(), [&](const Change& c) {
    return c.Kind == "move" && c.ThreadID == change.ThreadID && c.ID > change.ID;
  });
}

// Removes a change that is done; one that a newer move replaced meanwhile is already gone.
Status finish(SyncContext& ctx, const Change& change) {
  auto s = ctx.store.FinishChange(change.ID);
  if (!s && s.error().is(sql::kNoRows)) return {};
  return s;
}

// A move without targets: mail the server holds only outside the folders it moves from is where
// the user wants it already; mail not on the server yet cannot be moved yet.
Status nothingToMove(SyncContext& ctx, const Change& change) {
  auto unplaced = ctx.store.ChangeHasUnplacedMail(change);
  if (!unplaced) return fail(unplaced.error());
  if (*unplaced) return fail(requestInvalid().wrap("nothing to move yet"));
  return {};
}

}  // namespace

Status flushLocked(SyncContext& ctx) {
  auto changes = ctx.store.PendingChanges(ctx.accountId);
  if (!changes) return fail(changes.error());
  // Threads with a change left queued in this push: their later changes wait for it, so the
  // server sees each thread's changes in the order the user made them.
  std::set<std::string> waiting;
  for (const auto& change : *changes) {
    if (waiting.count(change.ThreadID)) continue;
    if (supersededMove(change, *changes)) {
      if (auto s = finish(ctx, change); !s) return s;
      continue;
    }
    Status done;
    auto targets = ctx.store.ChangeTargets(change);
    if (!targets)
      done = fail(targets.error());
    else if (change.Kind == "move" && targets->empty())
      done = nothingToMove(ctx, change);
    else
      done = apply(ctx, change, *targets);

    if (!done) {
      const Error& e = done.error();
      if (transient(e)) return done;
      if (imap::isRefusal(e) || e.is(kRequestInvalid)) {
        auto dropped = ctx.store.FailChange(change.ID);
        if (!dropped && dropped.error().is(sql::kNoRows)) continue;  // replaced by a newer move meanwhile
        if (!dropped) return fail(dropped.error());
        logf("sync {}: {}={} on {} refused (dropped: {}): {}", ctx.accountId, change.Kind, change.Value,
             change.ThreadID, *dropped ? "true" : "false", e.text());
        if (!*dropped) waiting.insert(change.ThreadID);
        continue;
      }
      return done;
    }
    if (auto s = finish(ctx, change); !s) return s;
  }
  if (!changes->empty() && ctx.callbacks.onChange) ctx.callbacks.onChange();
  return {};
}

}  // namespace velmora::mailsync
