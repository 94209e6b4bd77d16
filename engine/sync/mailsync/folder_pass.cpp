// One pass over every server folder of an account.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/imap/attributes.hpp"
#include "sync/imap/errors.hpp"
#include "sync/mailsync/folder_roles.hpp"
#include "sync/mailsync/import.hpp"
#include "sync/mailsync/reconcile.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {
namespace {

using imap::hasAttribute;  // attribute names compare without case

// A folder that only holds other folders: kept as a node of the tree, its mail never synced. A
// name that does not exist itself but has folders below it is one too.
bool container(const imap::ListData& entry) {
  return hasAttribute(entry, "\\Noselect") ||
         (hasAttribute(entry, "\\NonExistent") && hasAttribute(entry, "\\HasChildren"));
}

// Entries that are not folders to keep: names that do not exist and hold nothing, and a
// provider's views of flagged and important mail (their messages live in real folders too).
bool notKept(const imap::ListData& entry) {
  if (hasAttribute(entry, "\\Flagged") || hasAttribute(entry, "\\Important")) return true;
  return hasAttribute(entry, "\\NonExistent") && !container(entry);
}

// Small imports while the account shows "done" or a notice stay quiet; larger ones, and any
// import after a failed sync, show how far they got. A notice's sentence is kept meanwhile: it
// still holds while mail comes in.
void startProgress(SyncContext& ctx, std::size_t total) {
  if (total == 0) return;
  ctx.callbacks.update([total](SyncProgress& p) {
    if ((p.state == "done" || p.notice) && total < 20) return;
    p.state = "importing";
    p.done = 0;
    p.total = static_cast<std::int64_t>(total);
  });
}

void publishDone(SyncContext& ctx, std::int64_t done) {
  ctx.callbacks.update([done](SyncProgress& p) { p.done = done; });
}

void skipping(const SyncContext& ctx, PassResult& result, const std::string& path, const Error& e) {
  logf("sync {}: skipping {}: {}", ctx.accountId, path, e.text());
  result.unsettled[path] = Unrest::refuses;
}

// Asks a folder whose status did not change for its flagged and unseen mail and stores what
// differs. A refusal skips the folder for this pass.
Status refreshStoredFlags(SyncContext& ctx, PassResult& result, const std::string& path, bool& changed) {
  auto refreshed = refreshFlags(ctx, path, ctx.accountId + "/" + path);
  if (!refreshed) {
    if (!imap::isRefusal(refreshed.error())) return fail(refreshed.error());
    skipping(ctx, result, path, refreshed.error());
  } else if (*refreshed) {
    changed = true;
  }
  return {};
}

// How many folders beside the INBOX a pass asks for their flags on a server without CONDSTORE:
// a star set elsewhere arrives within a few passes, and a pass costs the same however many
// folders the account has.
constexpr std::size_t kFlagFoldersPerPass = 4;

// The next `count` of `paths` after the path `after`, in path order and starting over at the
// first; `after` becomes the last one taken.
std::vector<std::string> takeTurns(const std::vector<std::string>& paths, std::string& after, std::size_t count) {
  std::vector<std::string> sorted(paths);
  std::sort(sorted.begin(), sorted.end());
  auto next = std::upper_bound(sorted.begin(), sorted.end(), after);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i) {
    if (next == sorted.end()) next = sorted.begin();
    out.push_back(*next++);
  }
  if (!out.empty()) after = out.back();
  return out;
}

// Refused messages of the work's folder that wait for their next attempt stay out of it; those
// whose attempt has come are asked for again with the folder's new mail.
void withRefusedMessages(SyncContext& ctx, FolderWork& work, JudgementClock::time_point now) {
  auto due = ctx.memory.judgement.takeDue(work.mailboxId, work.uidValidity, now);
  std::erase_if(work.uids, [&](std::uint32_t uid) { return ctx.memory.judgement.waits(work.mailboxId, uid, now); });
  for (auto uid : due)
    if (std::find(work.uids.begin(), work.uids.end(), uid) == work.uids.end()) work.uids.push_back(uid);
  std::sort(work.uids.begin(), work.uids.end(), std::greater<>());
}

}  // namespace

std::string statusText(const imap::StatusData& s) {
  return fmt::format("{}/{}/{}/{}/{}", s.uidValidity.value_or(0), s.messages.value_or(0), s.uidNext.value_or(0),
                     s.unseen.value_or(0), s.highestModseq.value_or(0));
}

Result<PassResult> syncFolders(SyncContext& ctx, bool full) {
  bool changed = false;
  const auto started = JudgementClock::now();
  struct ChangeOnExit {
    SyncContext& ctx;
    bool& changed;
    ~ChangeOnExit() {
      if (changed && ctx.callbacks.onChange) ctx.callbacks.onChange();
    }
  } changeOnExit{ctx, changed};

  ctx.link.alive();
  std::vector<imap::StatusData> listedStatus;
  auto listed = ctx.client.list(&listedStatus);
  if (!listed) return fail(listed.error());
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  auto stored = ctx.store.ServerMailboxes(ctx.accountId);
  if (!stored) return fail(stored.error());

  auto personal = ctx.client.personalNamespaces();
  if (!personal) return fail(personal.error());

  PassResult result;
  std::set<std::string> present;
  std::vector<std::string> quiet;  // unchanged folders with mail, other than the INBOX
  std::vector<FolderWork> works;
  std::size_t total = 0;
  // A server may leave out the parents that were never made themselves; the hierarchy its
  // names give still holds, so each missing parent becomes a node of the tree, top first.
  auto keepParents = [&](const imap::ListData& entry) -> Status {
    std::vector<imap::ListData> missing;
    for (imap::ListData up{{}, entry.delimiter, parentPath(entry), {}, true}; !up.name.empty() && !present.count(up.name);
         up.name = parentPath(up))
      missing.push_back(up);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      present.insert(it->name);
      auto kept = ctx.store.UpsertContainer(ctx.accountId, it->name, folderName(*it), parentPath(*it));
      if (!kept) return fail(kept.error());
      changed = changed || *kept;
    }
    return {};
  };
  auto marked = markedRoles(*listed, [](const imap::ListData& e) { return !notKept(e) && !container(e); });
  for (const auto& entry : *listed) {
    if (notKept(entry)) continue;
    if (auto kept = keepParents(entry); !kept) return fail(kept.error());
    present.insert(entry.name);
    if (container(entry)) {
      // Entries come in path order, so a container is stored before the folders below it.
      auto kept = ctx.store.UpsertContainer(ctx.accountId, entry.name, folderName(entry), parentPath(entry));
      if (!kept) return fail(kept.error());
      changed = changed || *kept;
      continue;
    }
    auto role = mailboxRole(entry, *personal, marked);
    // Held back for not settling: the pass leaves the folder alone. The INBOX is still waited
    // on, and mail that came to it or went since its last look ends its hold.
    bool held = ctx.memory.judgement.holds(entry.name, started);
    if (held && role != "inbox") {
      result.held.insert(entry.name);
      continue;
    }

    ctx.link.alive();
    const auto* known = imap::findStatus(listedStatus, entry.name);
    auto status = known ? Result<imap::StatusData>(*known) : ctx.client.status(entry.name);
    if (!status) {
      if (!imap::isRefusal(status.error())) return fail(status.error());
      skipping(ctx, result, entry.name, status.error());
      continue;
    }
    std::string text = statusText(*status);
    auto [storedText, storedModseq] = ctx.store.MailboxStatus(ctx.accountId + "/" + entry.name);
    if (held && !mailCameOrWent(storedText, text)) {
      result.held.insert(entry.name);
      result.inboxPath = entry.name;
      result.inboxStatus = storedText;
      continue;
    }
    if (held) ctx.memory.judgement.release(entry.name, started);
    if (role == "inbox") {
      result.inboxPath = entry.name;
      result.inboxStatus = text;
    }
    if (!full && text == storedText) {
      // Only a server with CONDSTORE shows a change of flags in the status. Without it the
      // INBOX is asked every pass, the other folders with mail a few at a time.
      if (ctx.client.has("CONDSTORE")) continue;
      if (role != "inbox") {
        if (status->messages.value_or(0) > 0) quiet.push_back(entry.name);
        continue;
      }
      if (auto r = refreshStoredFlags(ctx, result, entry.name, changed); !r) return fail(r.error());
      continue;
    }

    changed = true;
    auto reconciled = reconcile(ctx, entry, role, full, storedModseq, status->uidValidity.value_or(0));
    if (!reconciled) {
      if (!imap::isRefusal(reconciled.error())) return fail(reconciled.error());
      skipping(ctx, result, entry.name, reconciled.error());
      continue;
    }
    // The status and the folder's opening, two looks of this pass, that agree on a numbering saw
    // it steady: numbered anew once since the last pass at most (a server back to its true number
    // after renumbering), which is no unrest. A server that renumbers at every look gives each
    // look a number of its own.
    bool looksAgree = reconciled->uidValidity == status->uidValidity.value_or(0);
    // Remembered with the numbering the folder was read under, which may have been settled since.
    if (reconciled->uidValidity != 0 && reconciled->uidValidity != status->uidValidity) {
      status->uidValidity = reconciled->uidValidity;
      text = statusText(*status);
      if (role == "inbox") result.inboxStatus = text;
    }
    // A new numbering that opening the folder read-write settled is no unrest.
    if (!reconciled->settledByOpening && !(looksAgree && renumbered(storedText, text)) &&
        unsettled(storedText, text, reconciled->newUids.size(), reconciled->vanished))
      result.unsettled.emplace(entry.name, Unrest::keepsChanging);
    FolderWork work;
    work.mailboxId = reconciled->mailboxId;
    work.path = entry.name;
    work.status = text;
    work.modseq = status->highestModseq.value_or(0);
    work.uidValidity = reconciled->uidValidity;
    work.rank = role == "inbox" ? 0 : hasAttribute(entry, "\\All") ? 2 : 1;
    work.notify = work.rank == 0 && !storedText.empty();
    work.synced = !storedText.empty();
    work.uids = std::move(reconciled->newUids);
    withRefusedMessages(ctx, work, started);
    total += work.uids.size();
    works.push_back(std::move(work));
  }

  for (const auto& path : takeTurns(quiet, ctx.memory.flagsCheckedThrough, kFlagFoldersPerPass))
    if (auto r = refreshStoredFlags(ctx, result, path, changed); !r) return fail(r.error());

  // Refused messages whose next attempt has come, in folders the pass had no other work for.
  std::set<std::string> presentIds;
  for (const auto& path : present) presentIds.insert(ctx.accountId + "/" + path);
  ctx.memory.judgement.keepMailboxes(presentIds);
  for (const auto& [mailboxId, where] : ctx.memory.judgement.dueMailboxes(started)) {
    bool worked = std::any_of(works.begin(), works.end(), [&](const auto& w) { return w.mailboxId == mailboxId; });
    if (worked || result.held.count(where.path)) continue;
    FolderWork retry;
    retry.mailboxId = mailboxId;
    retry.path = where.path;
    retry.uidValidity = where.uidValidity;
    retry.rank = where.rank;
    retry.notify = where.notify;
    retry.synced = true;
    withRefusedMessages(ctx, retry, started);
    if (!retry.uids.empty()) works.push_back(std::move(retry));
  }

  // Folders gone from the server, children before their parents. A child whose parent went is
  // detached first, so the cascade of the parent's deletion cannot take it and its mail with it.
  std::vector<std::pair<std::string, std::string>> vanished;
  for (const auto& [path, id] : *stored)
    if (!present.count(path)) vanished.emplace_back(path, id);
  std::stable_sort(vanished.begin(), vanished.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [path, id] : vanished) {
    changed = true;
    if (auto r = ctx.store.DetachChildFolders(id); !r) return fail(r.error());
    if (auto r = ctx.store.DeleteMailbox(id); !r) return fail(r.error());
  }

  std::stable_sort(works.begin(), works.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
  startProgress(ctx, total);

  std::int64_t handled = 0;
  for (const auto& work : works) {
    if (!work.uids.empty()) {
      ctx.link.alive();
      if (auto examined = ctx.client.select(work.path, true); !examined) {
        if (!imap::isRefusal(examined.error())) return fail(examined.error());
        skipping(ctx, result, work.path, examined.error());
        handled += static_cast<std::int64_t>(work.uids.size());
        continue;
      }
      std::int64_t ticks = handled;
      Tick tick = [&ctx, &ticks] { publishDone(ctx, ++ticks); };
      for (std::size_t start = 0; start < work.uids.size(); start += kChunkSize) {
        if (ctx.cancelled.stop_requested()) return fail(Error{"sync cancelled"}.also(net::kCancelled));
        std::size_t end = std::min(work.uids.size(), start + kChunkSize);
        std::vector<std::uint32_t> chunk(work.uids.begin() + static_cast<std::ptrdiff_t>(start),
                                         work.uids.begin() + static_cast<std::ptrdiff_t>(end));
        auto imported = importChunk(ctx, chunk, tick, work);
        if (ctx.callbacks.onChange) ctx.callbacks.onChange();
        if (!imported) return fail(imported.error());
        ticks = handled + static_cast<std::int64_t>(end);
        publishDone(ctx, ticks);
      }
      handled += static_cast<std::int64_t>(work.uids.size());
      ctx.memory.judgement.fetched(work.mailboxId, work.uids, ctx.memory.pass);
    }
    if (work.status.empty()) continue;  // only refused messages asked for again
    if (auto r = ctx.store.SetMailboxStatus(work.mailboxId, work.status, work.modseq); !r) return fail(r.error());
  }

  if (!ctx.memory.fresh.empty() && ctx.callbacks.onMail) ctx.callbacks.onMail(ctx.memory.fresh);
  ctx.memory.fresh.clear();

  ctx.memory.pass += 1;
  if (total > 0) ctx.memory.mailPasses += 1;
  // Remembered notices live for the pass that recorded them and the two after it that found new
  // mail: on a busy account another client's reading and starring brings a pass every few
  // seconds, and passes that only read flags would forget a list's copy before the message
  // itself reaches the INBOX. Written as an addition so the unsigned counter cannot wrap.
  std::erase_if(ctx.memory.recent, [&](const auto& e) { return e.second.pass + 2 < ctx.memory.mailPasses; });

  if (auto r = ctx.store.WriteStaleSearchRows(); !r) return fail(r.error());
  // A quiet pass looks only at messages that lost a copy; a full pass (the first of every session
  // among them) looks at all, catching what a crash made the store forget.
  if (auto r = full ? ctx.store.PruneAll(ctx.accountId) : ctx.store.Prune(ctx.accountId); !r) return fail(r.error());
  return result;
}

}  // namespace velmora::mailsync
