// Carrying queued local changes to the server: flags with STORE; moves with MOVE, or with COPY,
// STORE \Deleted and UID EXPUNGE of exactly the copied messages where the server has no MOVE.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/copy_evidence.hpp"
#include "sync/mailsync/given_up.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {
namespace {

// The most UIDs one COPYUID answer is read into.
constexpr std::uint64_t kMaxMovedUids = 1u << 20;

bool transient(const Error& e) { return e.is(imap::kRefusedTransiently); }

// A refusal that no retry can change: the change is given up at its first attempt.
const Sentinel kRefusedForGood{"refused for good"};

// Refusals no retry can help: the server cannot move safely, or the destination folder is gone.
bool refusedForGood(const Error& e) {
  return e.is(kRefusedForGood) || e.is(imap::kTryCreate) || e.is(kNoServerFolder);
}

// Without MOVE, only UIDPLUS can expunge exactly the copied messages and not other deleted mail.
Status serverCanMove(SyncContext& ctx) {
  if (ctx.client.has("MOVE") || ctx.client.has("UIDPLUS")) return {};
  return fail(problem("This server can't move mail without risking other deleted mail, so the conversation stays "
                      "where it was. Move it with your provider's webmail instead.")
                  .also(kRefusedForGood));
}

std::string destinationId(const SyncContext& ctx, const Target& t) { return ctx.accountId + "/" + t.Dest; }

// The longest UID set one command carries: a server refuses over-long command lines, and a large
// group of scattered UIDs is sent as several commands instead.
constexpr std::size_t kMaxUidSetText = 8000;

std::size_t digits(std::uint32_t n) { return n < 10 ? 1 : 1 + digits(n / 10); }

// The UIDs, sorted and without repeats, cut into runs whose UID set stays within the limit.
std::vector<std::vector<std::uint32_t>> uidChunks(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::vector<std::uint32_t>> out;
  std::size_t text = 0;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    bool extendsRange = i > 0 && uids[i] == uids[i - 1] + 1;
    if (!extendsRange) {
      if (out.empty() || text + 1 + 2 * digits(uids[i]) + 1 > kMaxUidSetText) {
        out.emplace_back();
        text = 0;
      }
      text += 1 + 2 * digits(uids[i]) + 1;  // room for "first:last,"
    }
    out.back().push_back(uids[i]);
  }
  return out;
}

// A server that did not say where it put the copies gave no proof that they stand.
Error copiesUnnamed() {
  return problem("The server didn't say where it put the copies, so the mail stays where it was as well.")
      .also(kRefusedForGood);
}

// A server without MOVE: COPY, then STORE \Deleted and UID EXPUNGE of exactly the originals
// whose copies stand. An earlier attempt's copies count only as copy_evidence.hpp says; any
// other original is copied again.
Status copyAndExpunge(SyncContext& ctx, const Target& t) {
  mailsync::ServerFolder from{t.MailboxID, t.Path}, to{destinationId(ctx, t), t.Dest};
  auto earlier = copiesThatStand(ctx.store, ctx.link, from, to, t.UIDs);
  if (!earlier) return fail(earlier.error());
  std::vector<std::uint32_t> toCopy;
  for (auto uid : t.UIDs)
    if (!earlier->copyOf.count(uid)) toCopy.push_back(uid);

  std::vector<std::uint32_t> copiesMade;
  if (!toCopy.empty()) {
    std::string originals = imap::formatUidSet(toCopy);
    // A copy takes the flags of its original: an original still marked \Deleted by an unfinished
    // earlier attempt would give a copy that the next expunge of any mail client erases.
    ctx.link.alive();
    if (auto s = ctx.client.uidStore(originals, "-FLAGS.SILENT", {"\\Deleted"}); !s) {
      if (!imap::isRefusal(s.error())) return s;
      auto marked = markedDeleted(ctx.link, toCopy);
      if (!marked) return fail(marked.error());
      return fail(marked->empty() ? s.error() : s.error().also(kOriginalsLeftMarked));
    }
    ctx.link.alive();
    auto r = ctx.client.uidCopy(originals, t.Dest);
    if (!r) return fail(r.error());
    auto made = recordCopiesMade(ctx.store, ctx.accountId, from, earlier->sourceValidity, to, *r);
    if (!made) return fail(made.error());
    if (!made->complete || made->source.size() != toCopy.size()) return fail(copiesUnnamed());
    copiesMade = made->dest;
  }
  Status deleted = removeOriginals(ctx.store, ctx.link, from, t.UIDs);
  if (!deleted) {
    const Error& e = deleted.error();
    if (imap::isRefusal(e) && !transient(e)) {
      // The originals stay. Only once they have lost their \Deleted mark are the copies taken
      // back: an original still marked must keep its copies.
      ctx.link.alive();
      if (auto s = ctx.client.uidStore(imap::formatUidSet(t.UIDs), "-FLAGS.SILENT", {"\\Deleted"}); !s)
        return imap::isRefusal(s.error()) ? fail(e.also(kOriginalsLeftMarked)) : s;
      if (auto s = keepOriginals(ctx.store, from, t.UIDs); !s) return s;
      if (auto s = takeBackCopies(ctx.store, ctx.link, to, copiesMade); !s && !imap::isRefusal(s.error())) return s;
    }
    return fail(e);
  }
  return {};
}

Status moveChunk(SyncContext& ctx, const Target& t) {
  if (auto s = serverCanMove(ctx); !s) return s;
  if (!ctx.client.has("MOVE")) return copyAndExpunge(ctx, t);
  ctx.link.alive();
  auto r = ctx.client.uidMove(imap::formatUidSet(t.UIDs), t.Dest);
  if (!r) return fail(r.error());
  auto moved = imap::pairMovedUids(r->sourceUids, r->destUids, kMaxMovedUids);
  if (r->hasUids && moved.complete)
    return ctx.store.MoveLocations(t.MailboxID, moved.source, destinationId(ctx, t), moved.dest);
  // Without the new UIDs the next pass finds the messages in the destination by Message-ID.
  return ctx.store.RemoveLocations(t.MailboxID, t.UIDs);
}

// Moves a folder's UIDs, in runs short enough for one command line each.
Status moveTarget(SyncContext& ctx, const Target& t) {
  for (auto& chunk : uidChunks(t.UIDs)) {
    Target part{t.MailboxID, t.Path, t.Dest, std::move(chunk)};
    if (auto s = moveChunk(ctx, part); !s) return s;
  }
  return {};
}

using Placed = std::set<std::pair<std::string, std::uint32_t>>;  // (mailbox id, UID)

// Sets or clears a flag on UIDs of one folder not yet done. The server reports the flags of
// every message it holds; a UID it does not report (and does not know when asked) was moved away
// since the store last looked, and its location is forgotten. Gives true when one was.
Result<bool> storeFlagOn(SyncContext& ctx, const std::string& kind, const std::string& value, const Target& t,
                         Placed& done) {
  std::vector<std::uint32_t> uids;
  for (auto uid : t.UIDs)
    if (!done.count({t.MailboxID, uid})) uids.push_back(uid);
  if (uids.empty()) return false;
  std::string flag = kind == "seen" ? "\\Seen" : "\\Flagged";
  bool on = value != "0";
  std::vector<std::uint32_t> stored, gone;
  for (const auto& chunk : uidChunks(std::move(uids))) {
    ctx.link.alive();
    auto reported = ctx.client.uidStoreReported(imap::formatUidSet(chunk), on ? "+FLAGS" : "-FLAGS", {flag});
    if (!reported) return fail(reported.error());
    std::set<std::uint32_t> there(reported->begin(), reported->end());
    std::vector<std::uint32_t> unreported;
    for (auto uid : chunk)
      if (!there.count(uid)) unreported.push_back(uid);
    if (!unreported.empty()) {
      // Some servers leave out messages whose flags did not change: ask before forgetting any.
      ctx.link.alive();
      auto held = ctx.client.uidFetch(imap::formatUidSet(unreported), "(UID FLAGS)");
      if (!held) return fail(held.error());
      for (const auto& f : *held)
        if (f.uid) there.insert(*f.uid);
    }
    for (auto uid : chunk) (there.count(uid) ? stored : gone).push_back(uid);
  }
  if (auto s = ctx.store.MarkLocations(t.MailboxID, stored, kind, value == "1"); !s) return fail(s.error());
  for (auto uid : stored) done.insert({t.MailboxID, uid});
  if (gone.empty()) return false;
  logf("sync {}: {} of {} UIDs in {} were moved away before their flags were set", ctx.accountId, gone.size(),
       stored.size() + gone.size(), t.Path);
  if (auto s = ctx.store.RemoveLocations(t.MailboxID, gone); !s) return fail(s.error());
  return true;
}

// The targets of several changes joined per folder, in the order the folders first appear.
std::vector<Target> joinTargets(const std::vector<std::vector<Target>>& perChange) {
  std::vector<Target> out;
  std::map<std::string, std::size_t> at;
  for (const auto& targets : perChange)
    for (const auto& t : targets) {
      auto [it, fresh] = at.emplace(t.MailboxID, out.size());
      if (fresh) out.push_back(Target{t.MailboxID, t.Path, t.Dest, {}});
      auto& uids = out[it->second].UIDs;
      uids.insert(uids.end(), t.UIDs.begin(), t.UIDs.end());
    }
  for (auto& t : out) {
    std::sort(t.UIDs.begin(), t.UIDs.end());
    t.UIDs.erase(std::unique(t.UIDs.begin(), t.UIDs.end()), t.UIDs.end());
  }
  return out;
}

// Flag changes of one flag and value, sent together: one STORE per folder for all of them. A
// change is done once every message it concerns has the flag in a folder where the server holds
// it. Locations found stale are re-resolved once from the store's other copies; a change whose
// mail has no known copy left waits for the next pass to find it, and is tried again then.
// Gives each change's outcome; an error of the server or the connection ends the whole group.
Result<std::vector<Status>> applyFlags(SyncContext& ctx, const std::vector<Change>& changes,
                                       std::vector<std::vector<Target>> targets) {
  Placed done;
  const Change& first = changes.front();
  bool forgotten = false;  // a location was found stale and forgotten
  for (int round = 0; round < 2; ++round) {
    bool moved = false;
    for (const auto& t : joinTargets(targets)) {
      ctx.link.alive();
      if (auto s = ctx.client.select(t.Path, false); !s) return fail(s.error());
      auto r = storeFlagOn(ctx, first.Kind, first.Value, t, done);
      if (!r) return fail(r.error());
      moved = moved || *r;
    }
    if (!moved) break;
    forgotten = true;
    auto again = ctx.store.ChangeTargets(changes);
    if (!again) return fail(again.error());
    targets = std::move(*again);
  }
  // A change of only the latest message concerns one message: when it had a copy in a server
  // folder and no location was forgotten since, it is placed, and only the others are looked up.
  bool latestOnly = (first.Kind == "seen" && first.Value == "0") || (first.Kind == "flagged" && first.Value == "1");
  std::vector<std::size_t> unsure;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (forgotten || !latestOnly || targets[i].empty()) unsure.push_back(i);
  std::set<std::size_t> unplaced;
  if (unsure.size() == changes.size()) {
    auto all = ctx.store.ChangesWithUnplacedMail(changes);
    if (!all) return fail(all.error());
    unplaced = std::move(*all);
  } else if (!unsure.empty()) {
    std::vector<Change> some;
    for (auto i : unsure) some.push_back(changes[i]);
    auto found = ctx.store.ChangesWithUnplacedMail(some);
    if (!found) return fail(found.error());
    for (auto k : *found) unplaced.insert(unsure[k]);
  }
  std::vector<Status> out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (unplaced.count(i)) {
      ctx.memory.pushAfterPass = true;
      out.push_back(fail(requestInvalid().wrap("its mail is not in a known server folder yet")));
    } else {
      out.push_back(Status{});
    }
  }
  return out;
}

// Moves to one destination, sent together: one MOVE per source folder for all of them.
Result<std::vector<Status>> applyMoves(SyncContext& ctx, const std::vector<Change>& changes,
                                      const std::vector<std::vector<Target>>& targets) {
  for (const auto& t : joinTargets(targets)) {
    ctx.link.alive();
    if (auto s = ctx.client.select(t.Path, false); !s) return fail(s.error());
    ctx.link.alive();
    if (auto s = moveTarget(ctx, t); !s) return fail(s.error());
  }
  return std::vector<Status>(changes.size());
}

// True when a newer move of the same thread is queued behind this one: only the newest move is
// carried out, so an older one can never undo it.
bool supersededMove(const Change& change, const std::vector<Change>& queue) {
  if (change.Kind != "move") return false;
  return std::any_of(queue.begin(), queue.end(), [&](const Change& c) {
    return c.Kind == "move" && c.ThreadID == change.ThreadID && c.ID > change.ID;
  });
}

// A move without targets: mail the server holds only outside the folders it moves from is where
// the user wants it already; mail not on the server yet cannot be moved yet.
Status nothingToMove(SyncContext& ctx, const Change& change) {
  auto unplaced = ctx.store.ChangeHasUnplacedMail(change);
  if (!unplaced) return fail(unplaced.error());
  if (*unplaced) return fail(requestInvalid().wrap("nothing to move yet"));
  return {};
}

// Changes that go to the server together: the same flag set or cleared, or moves to the same
// destination. Groups are sent in the order of their first change. Changes of different threads
// concern different messages and may share a group out of queue order; a change of a thread
// never goes into a group sent before the group of that thread's previous change.
struct Group {
  std::string kind, value;
  std::vector<Change> changes;
};

std::vector<Group> groupChanges(std::vector<Change> queue) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> lastOfThread;  // thread id -> index of its latest group
  for (auto& c : queue) {
    auto last = lastOfThread.find(c.ThreadID);
    std::size_t g = last == lastOfThread.end() ? 0 : last->second;
    while (g < groups.size() && (groups[g].kind != c.Kind || groups[g].value != c.Value)) ++g;
    if (g == groups.size()) groups.push_back(Group{c.Kind, c.Value, {}});
    lastOfThread[c.ThreadID] = g;
    groups[g].changes.push_back(std::move(c));
  }
  return groups;
}

// Pushes one account's queue; owns the rules for what a failure does to a change.
class Push {
 public:
  explicit Push(SyncContext& ctx) : ctx_(ctx) {}

  Status run(const std::vector<Change>& queue) {
    for (const auto& c : queue) newestQueued_ = std::max(newestQueued_, c.ID);
    // A thread whose move went out without an answer may have its mail where that move put it:
    // its changes wait until a folder pass has read the server again, so the newer move starts
    // from where the mail is and not from where the store last saw it.
    auto unconfirmed = ctx_.store.UnconfirmedMoveThreads(ctx_.accountId);
    if (!unconfirmed) return fail(unconfirmed.error());
    std::vector<Change> live;
    live.reserve(queue.size());
    for (const auto& change : queue) {
      if (unconfirmed->count(change.ThreadID)) {
        ctx_.memory.pushAfterPass = true;
      } else if (supersededMove(change, queue)) {
        if (auto s = finish({change.ID}); !s) return s;
      } else {
        live.push_back(change);
      }
    }
    for (const auto& group : groupChanges(std::move(live)))
      if (auto s = runGroup(group); !s) return s;
    return {};
  }

  // Whether the push left changes queued that the server refused.
  bool refusedKept() const { return refusedKept_; }

 private:
  // The changes of the group still queued whose thread has no change left waiting.
  Result<std::vector<Change>> ready(const Group& group) {
    auto queued = ctx_.store.QueuedChangeIds(ctx_.accountId);
    if (!queued) return fail(queued.error());
    std::vector<Change> out;
    out.reserve(group.changes.size());
    for (const auto& c : group.changes)
      if (queued->count(c.ID) && !waiting_.count(c.ThreadID)) out.push_back(c);
    return out;
  }

  Status runGroup(const Group& group) {
    auto changes = ready(group);
    if (!changes) return fail(changes.error());
    if (changes->empty()) return {};
    if (changes->size() == 1) return runOne(changes->front());

    // Changes whose targets cannot be read, or that have nothing to move, are settled alone.
    std::vector<Change> sent;
    std::vector<std::vector<Target>> targets;
    std::vector<std::int64_t> finished;
    sent.reserve(changes->size());
    targets.reserve(changes->size());
    auto all = ctx_.store.ChangeTargets(*changes);
    for (std::size_t i = 0; i < changes->size(); ++i) {
      Change& c = (*changes)[i];
      Status alone;
      if (!all) alone = fail(all.error());
      else if (c.Kind == "move" && (*all)[i].empty()) alone = nothingToMove(ctx_, c);
      else {
        targets.push_back(std::move((*all)[i]));
        sent.push_back(std::move(c));
        continue;
      }
      if (alone) finished.push_back(c.ID);
      else if (auto s = settle(c, alone.error()); !s) return s;
    }
    if (!sent.empty()) {
      auto outcomes = group.kind == "move" ? sendMoves(sent, targets) : applyFlags(ctx_, sent, targets);
      if (!outcomes && refusedForGood(outcomes.error())) {
        // Refused whatever the messages: each change of the group is given up alike.
        for (const auto& c : sent)
          if (auto s = settle(c, outcomes.error()); !s) return s;
        return finish(finished);
      }
      if (!outcomes) {
        const Error& e = outcomes.error();
        if (transient(e) || !imap::isRefusal(e)) return fail(e);
        // The server refused the group: one change at a time, so one bad message does not hold
        // back the rest.
        logf("sync {}: {} changes {}={} sent together were refused, sending them one at a time: {}", ctx_.accountId,
             sent.size(), group.kind, group.value, e.text());
        if (auto s = finish(finished); !s) return s;
        for (const auto& c : sent)
          if (auto s = runOne(c); !s) return s;
        return {};
      }
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if ((*outcomes)[i]) finished.push_back(sent[i].ID);
        else if (auto s = settle(sent[i], (*outcomes)[i].error()); !s) return s;
      }
    }
    return finish(finished);
  }

  Status runOne(const Change& change) {
    {
      auto conn = ctx_.store.writer();
      auto queued = conn->one<bool>("SELECT EXISTS(SELECT 1 FROM pending_changes WHERE id=?)", change.ID);
      if (!queued) return fail(queued.error());
      if (!*queued) return {};
    }
    Status done;
    auto targets = ctx_.store.ChangeTargets(change);
    if (!targets) done = fail(targets.error());
    else if (change.Kind == "move" && targets->empty()) done = nothingToMove(ctx_, change);
    else if (change.Kind == "move") {
      auto r = sendMoves({change}, {*targets});
      if (!r) done = fail(r.error());
    } else {
      auto r = applyFlags(ctx_, {change}, {*targets});
      if (!r) done = fail(r.error());
      else done = r->front();
    }
    if (!done) return settle(change, done.error());
    return finish({change.ID});
  }

  // Moves sent under a record that they may have happened, which goes once the server answers;
  // a move whose answer is lost (the connection, the store) keeps it.
  Result<std::vector<Status>> sendMoves(const std::vector<Change>& changes,
                                        const std::vector<std::vector<Target>>& targets) {
    // Nothing is sent to a server that cannot move, so no move of it is left unconfirmed.
    if (auto s = serverCanMove(ctx_); !s) return fail(s.error());
    std::vector<std::string> threads;
    for (const auto& c : changes) threads.push_back(c.ThreadID);
    auto records = ctx_.store.RecordUnconfirmedMoves(ctx_.accountId, threads);
    if (!records) return fail(records.error());
    auto outcomes = applyMoves(ctx_, changes, targets);
    if (!outcomes && !imap::isRefusal(outcomes.error())) return outcomes;
    if (auto s = ctx_.store.ConfirmMoves(*records); !s) return fail(s.error());
    return outcomes;
  }

  // A change the server or the store refused counts an attempt and the push goes on; one that
  // no retry can help is given up at once. Either way, once a change is given up the account
  // tells the user why. A change that cannot go now ends the push and stays queued uncounted.
  Status settle(const Change& change, const Error& e) {
    if (transient(e)) return fail(e);
    if (refusedForGood(e)) return giveUp(change, e);
    if (!imap::isRefusal(e) && !e.is(kRequestInvalid)) return fail(e);
    auto dropped = ctx_.store.FailChange(change.ID);
    if (!dropped && dropped.error().is(sql::kNoRows)) return {};  // replaced by a newer move meanwhile
    if (!dropped) return fail(dropped.error());
    logf("sync {}: {}={} on {} refused (dropped: {}): {}", ctx_.accountId, change.Kind, change.Value,
         change.ThreadID, *dropped ? "true" : "false", e.text());
    // The thread's later changes wait for it, so the server sees each thread's changes in the
    // order the user made them.
    if (!*dropped) {
      waiting_.insert(change.ThreadID);
      refusedKept_ = true;
    } else {
      tell(change, e, true);
    }
    return {};
  }

  Status giveUp(const Change& change, const Error& e) {
    auto dropped = ctx_.store.DropChange(change.ID);
    if (!dropped && dropped.error().is(sql::kNoRows)) return {};  // replaced by a newer move meanwhile
    if (!dropped) return dropped;
    logf("sync {}: {}={} on {} refused (dropped: true): {}", ctx_.accountId, change.Kind, change.Value,
         change.ThreadID, e.text());
    tell(change, e, false);
    return {};
  }

  // The account says at once which conversation's change was given up, and why, and how many
  // more this push gave up; it keeps saying so until the user acts again after this push.
  void tell(const Change& change, const Error& e, bool afterRetries) {
    auto thread = ctx_.store.ListedThreadOf(change.ThreadID);
    if (!thread) logf("sync {}: reading thread {} to tell its change was given up: {}", ctx_.accountId, change.ThreadID,
                      thread.error().text());
    std::string text = givenUpText(change, thread ? *thread : ListedThread{}, e, afterRetries);
    if (givenUp_ == 1) text += " One other change was given up too.";
    if (givenUp_ > 1) text += fmt::format(" {} other changes were given up too.", givenUp_);
    ++givenUp_;
    ctx_.memory.refusedForGood = RefusedChange{std::move(text), std::max(newestQueued_, change.ID)};
  }

  // Removes changes that are done; one that a newer move replaced meanwhile is already gone.
  Status finish(const std::vector<std::int64_t>& ids) { return ctx_.store.FinishChanges(ids); }

  SyncContext& ctx_;
  std::set<std::string> waiting_;
  std::int64_t newestQueued_ = 0;  // changes queued after it are newer actions of the user
  int givenUp_ = 0;                // changes this push gave up so far
  bool refusedKept_ = false;
};

}  // namespace

Status flushLocked(SyncContext& ctx) {
  // A move cut short between marking its originals \Deleted and expunging them is finished
  // first, by the UIDs the store recorded, so the originals are not left marked for long.
  auto finished = finishCutRemovals(ctx.store, ctx.link, ctx.accountId);
  if (!finished) return fail(finished.error());
  auto changes = ctx.store.PendingChanges(ctx.accountId);
  if (!changes) return fail(changes.error());
  // The user has acted since a change was given up: what the account said of it is old news.
  auto& refused = ctx.memory.refusedForGood;
  if (refused && std::any_of(changes->begin(), changes->end(), [&](const Change& c) { return c.ID > refused->changeId; }))
    refused.reset();
  Push push(ctx);
  Status pushed = push.run(*changes);
  if (!pushed) return pushed;
  ctx.memory.changeRetry.afterPush(push.refusedKept(), JudgementClock::now());
  if ((*finished || !changes->empty()) && ctx.callbacks.onChange) ctx.callbacks.onChange();
  return {};
}

}  // namespace velmora::mailsync
