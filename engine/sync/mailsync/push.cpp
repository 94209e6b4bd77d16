// Carrying queued local changes to the server: flags with STORE; moves with MOVE, or with COPY,
// STORE \Deleted and UID EXPUNGE of exactly the copied messages where the server has no MOVE.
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

Status apply(SyncContext& ctx, const Change& change, const std::vector<Target>& targets) {
  {
    auto conn = ctx.store.writer();
    auto queued = conn->one<bool>("SELECT EXISTS(SELECT 1 FROM pending_changes WHERE id=?)", change.ID);
    if (!queued) return fail(queued.error());
    if (!*queued) return {};
  }
  for (const auto& t : targets) {
    ctx.link.alive();
    if (auto s = ctx.client.select(t.Path, false); !s) return fail(s.error());
    ctx.link.alive();
    if (change.Kind == "move") {
      if (auto s = moveTarget(ctx, t); !s) return s;
      continue;
    }
    std::string flag = change.Kind == "seen" ? "\\Seen" : "\\Flagged";
    bool on = change.Value != "0";
    if (auto s = ctx.client.uidStore(imap::formatUidSet(t.UIDs), on ? "+FLAGS.SILENT" : "-FLAGS.SILENT", {flag}); !s)
      return s;
    if (auto s = ctx.store.MarkLocations(t.MailboxID, t.UIDs, change.Kind, change.Value == "1"); !s) return s;
  }
  return {};
}

}  // namespace

Status flushLocked(SyncContext& ctx) {
  auto changes = ctx.store.PendingChanges(ctx.accountId);
  if (!changes) return fail(changes.error());
  for (const auto& change : *changes) {
    Status done;
    auto targets = ctx.store.ChangeTargets(change);
    if (!targets)
      done = fail(targets.error());
    else if (change.Kind == "move" && targets->empty())
      done = fail(requestInvalid().wrap("nothing to move yet"));
    else
      done = apply(ctx, change, *targets);

    if (!done) {
      const Error& e = done.error();
      if (transient(e)) return done;
      if (imap::isRefusal(e) || e.is(kRequestInvalid)) {
        auto dropped = ctx.store.FailChange(change.ID);
        if (!dropped) return fail(dropped.error());
        logf("sync {}: {}={} on {} refused (dropped: {}): {}", ctx.accountId, change.Kind, change.Value,
             change.ThreadID, *dropped ? "true" : "false", e.text());
        continue;
      }
      return done;
    }
    if (auto s = ctx.store.FinishChange(change.ID); !s) return s;
  }
  if (!changes->empty() && ctx.callbacks.onChange) ctx.callbacks.onChange();
  return {};
}

}  // namespace velmora::mailsync
