/*
 * Works out from the server whether a copied message really stands in its destination folder, and
 * removes or keeps the originals of moves. Copying first stores the UID pairs of the server's
 * answer with the UIDVALIDITY of both folders; a later pass checks those records against the
 * server and compares bytes where no record exists. Removal marks the originals in the store
 * before it touches the server, so that a removal cut short can be settled afterwards from the
 * records. The folder selected on the link is shared state: the fetch helper and the removal of
 * originals act on whatever is selected, so the right folder must be opened first.
 */
#include "sync/mailsync/copy_evidence.hpp"

#include <set>

#include "core/base/log.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/copy_take_back.hpp"
#include "sync/mailsync/fetched_fields.hpp"

namespace velmora::mailsync {
namespace {

// The most UIDs one COPYUID answer is read into.
constexpr std::uint64_t kMaxCopyUids = 1u << 20;

// The largest message compared byte for byte: one literal of a FETCH answer may be no longer.
// A larger message without a recorded copy is copied again.
constexpr std::uint64_t kMaxComparedBytes = (1u << 20) - 1024;

// A message the server holds in the selected folder, as far as the rule needs it.
struct Held {
  // Stays false when the fetch did not ask for FLAGS or the answer left them out.
  bool deleted = false;
  // RFC822.SIZE as the server states it; stays 0 when it was not fetched.
  std::uint64_t size = 0;
  // The body, filled only by a fetch that asks for a section; empty otherwise.
  std::string bytes;
};

// What the selected folder holds of exactly `uids`; a UID the server names unasked (another
// client's change told in passing) is not taken for one of them.
Result<std::map<std::uint32_t, Held>> held(imap::Link& link, const std::vector<std::uint32_t>& uids,
                                           std::string_view items) {
  std::map<std::uint32_t, Held> out;
  // An IMAP UID set cannot be empty, so nothing is sent and the answer is an empty map.
  if (uids.empty()) return out;
  link.alive();
  auto fetched = link.client().uidFetch(imap::formatUidSet(uids), items);
  if (!fetched) return fail(fetched.error());
  std::set<std::uint32_t> asked(uids.begin(), uids.end());
  for (auto& f : *fetched) {
    // An asked UID that the server does not answer gets no entry, and callers read the missing key
    // as "not in the folder".
    if (!f.uid || !asked.count(*f.uid)) continue;
    // Several answers for one UID merge into one entry, and an answer without some item leaves the
    // value read earlier in place.
    Held& h = out[*f.uid];
    if (f.flags) h.deleted = hasFlag(*f.flags, "\\Deleted");
    if (f.rfc822Size) h.size = *f.rfc822Size;
    if (!f.sections.empty()) h.bytes = std::move(f.sections.front().bytes);
  }
  return out;
}

// The UIDs in `copyMailbox` of copies of the same message as each original, as the store sees
// it: only where to look for a byte-identical copy, never proof of one.
Result<std::map<std::uint32_t, std::vector<std::uint32_t>>> lookAlikes(Store& store, const ServerFolder& from,
                                                                       const ServerFolder& to,
                                                                       const std::vector<std::uint32_t>& originals) {
  // An original without candidates gets no key, not an empty list; the caller relies on this when
  // it tests the whole map for being empty.
  std::map<std::uint32_t, std::vector<std::uint32_t>> out;
  auto conn = store.writer();
  for (auto uid : originals) {
    auto st = conn->query(
        "SELECT d.uid FROM message_locations s JOIN message_locations d ON d.message_id = s.message_id "
        "WHERE s.mailbox_id = ? AND s.uid = ? AND d.mailbox_id = ?",
        from.mailboxId, static_cast<std::int64_t>(uid), to.mailboxId);
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out[uid].push_back(static_cast<std::uint32_t>(st->int64(0)));
    }
  }
  return out;
}

// Opens the source for changes, since marking and expunging originals need more than read-only
// access, and returns the UIDVALIDITY under which its UIDs are to be read.
Result<std::uint32_t> selectFrom(imap::Link& link, const ServerFolder& from) {
  link.alive();
  auto selected = link.client().select(from.path, false);
  if (!selected) return fail(selected.error());
  return selected->uidValidity;
}

template <class Map>
std::vector<std::uint32_t> keys(const Map& m) {
  std::vector<std::uint32_t> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

// Maps originals to their standing copies: records are checked first, look-alikes of unrecorded
// originals after them. The work switches between both folders, but each successful return leaves
// the source selected for changes, so the caller can go on to the originals. After a failure
// either folder may be selected.
Result<StandingCopies> copiesThatStand(Store& store, imap::Link& link, const ServerFolder& from, const ServerFolder& to,
                                       const std::vector<std::uint32_t>& originals) {
  StandingCopies out;
  auto recorded = store.CopiesMadeOf(from.mailboxId, originals, to.mailboxId);
  if (!recorded) return fail(recorded.error());
  // An original with a record is not looked up among the look-alikes in this call, even when its
  // record turns out below to have fallen.
  std::set<std::uint32_t> withRecord;
  for (const auto& r : *recorded) withRecord.insert(r.sourceUid);
  std::vector<std::uint32_t> unrecorded;
  for (auto uid : originals)
    if (!withRecord.count(uid)) unrecorded.push_back(uid);
  auto alike = lookAlikes(store, from, to, unrecorded);
  if (!alike) return fail(alike.error());

  // With nothing to look for in the destination, that folder is not opened at all; the source is
  // still selected and its UIDVALIDITY reported, as on the longer path.
  if (recorded->empty() && alike->empty()) {
    auto validity = selectFrom(link, from);
    if (!validity) return fail(validity.error());
    out.sourceValidity = *validity;
    return out;
  }

  // What the destination holds of the recorded copies and of the look-alikes.
  std::set<std::uint32_t> askSet;
  // The set drops duplicates: one destination UID may be a candidate for several originals.
  for (const auto& r : *recorded) askSet.insert(r.copyUid);
  for (const auto& [uid, candidates] : *alike) askSet.insert(candidates.begin(), candidates.end());
  std::vector<std::uint32_t> ask(askSet.begin(), askSet.end());
  link.alive();
  auto examined = link.client().select(to.path, true);
  // A destination the server will not open holds no copy; the COPY then says why.
  if (!examined && !imap::isRefusal(examined.error())) return fail(examined.error());
  std::map<std::uint32_t, Held> there;
  if (examined) {
    auto found = held(link, ask, "(UID FLAGS RFC822.SIZE)");
    if (!found) return fail(found.error());
    there = std::move(*found);
  }
  // A copy that is missing and one that carries \Deleted count alike as not standing, because the
  // second can be expunged at any moment.
  auto stands = [&](std::uint32_t uid) {
    auto it = there.find(uid);
    return it != there.end() && !it->second.deleted;
  };

  auto validity = selectFrom(link, from);
  if (!validity) return fail(validity.error());
  out.sourceValidity = *validity;

  // Recorded copies: the proof, as long as both folders keep the numbering they had.
  std::vector<std::uint32_t> fallen;
  for (const auto& r : *recorded) {
    // A destination that refused to open proves nothing either way, so its records are neither
    // used nor forgotten.
    if (!examined) continue;
    // A UID names a message only under its UIDVALIDITY. If copy 57 was recorded under 9 and the
    // folder now reports 10, UID 57 may be another message, so the record falls even though a 57
    // exists.
    bool same = r.copyValidity == examined->uidValidity && r.sourceValidity == out.sourceValidity;
    if (same && stands(r.copyUid)) out.copyOf[r.sourceUid] = r.copyUid;
    else fallen.push_back(r.copyUid);
  }
  if (auto s = store.ForgetCopiesMade(to.mailboxId, fallen); !s) return fail(s.error());
  // Known look-alikes the server no longer holds without \Deleted are forgotten as locations.
  std::set<std::uint32_t> gone(fallen.begin(), fallen.end());
  // Without an opened destination the map of held messages is empty and every look-alike would
  // seem gone, so this step must not run then.
  if (examined)
    for (const auto& [uid, candidates] : *alike)
      for (auto c : candidates)
        if (!stands(c)) gone.insert(c);
  if (auto s = store.RemoveLocations(to.mailboxId, {gone.begin(), gone.end()}); !s) return fail(s.error());
  if (!examined) return out;

  // Look-alikes of originals without a recorded copy count only when they hold the same bytes.
  // Sizes first, so that no body is fetched for a copy that cannot be the same.
  std::map<std::uint32_t, std::vector<std::uint32_t>> toCompare;  // original -> candidates
  for (const auto& [uid, candidates] : *alike)
    for (auto c : candidates)
      if (stands(c) && there[c].size <= kMaxComparedBytes) toCompare[uid].push_back(c);
  if (toCompare.empty()) return out;
  // The source is selected at this point, so these are the sizes of the originals; the candidates'
  // sizes came with the first look at the destination.
  auto sized = held(link, keys(toCompare), "(UID RFC822.SIZE)");
  if (!sized) return fail(sized.error());
  std::vector<std::uint32_t> sameSize;
  std::set<std::uint32_t> candidatesOfSameSize;
  for (auto& [uid, candidates] : toCompare) {
    auto it = sized->find(uid);
    // The original has left the source meanwhile, so there is nothing to compare it with.
    if (it == sized->end()) continue;
    // With an original of 2000 bytes and candidates of 2000 and 2140, only the first stays; an
    // original left without candidates drops out and its body is not fetched.
    std::erase_if(candidates, [&](std::uint32_t c) { return there[c].size != it->second.size; });
    if (candidates.empty()) continue;
    sameSize.push_back(uid);
    candidatesOfSameSize.insert(candidates.begin(), candidates.end());
  }
  if (sameSize.empty()) return out;
  // PEEK keeps the server from setting \Seen on messages that are read only for comparison.
  auto mine = held(link, sameSize, "(UID BODY.PEEK[])");
  if (!mine) return fail(mine.error());
  link.alive();
  // The originals' bytes are in memory now, so the link can change folders to fetch the
  // candidates' bodies.
  auto again = link.client().select(to.path, true);
  if (!again) return fail(again.error());
  std::map<std::uint32_t, Held> theirs;
  // The candidates were chosen under the first UIDVALIDITY. If it has changed, no bodies are
  // fetched and no look-alike matches; copies proved by a record stay in the result.
  if (again->uidValidity == examined->uidValidity) {
    // FLAGS are asked again because a candidate may have been marked \Deleted since the first
    // look.
    auto found = held(link, {candidatesOfSameSize.begin(), candidatesOfSameSize.end()}, "(UID FLAGS BODY.PEEK[])");
    if (!found) return fail(found.error());
    theirs = std::move(*found);
  }
  // Each copy stands for one original only.
  std::set<std::uint32_t> taken;
  // If unrecorded originals 4 and 9 are identical and both have candidates 30 and 31, 4 takes 30
  // and 9 takes 31. If only 30 stands, 9 gets no entry.
  for (auto uid : sameSize) {
    auto original = mine->find(uid);
    if (original == mine->end()) continue;
    for (auto c : toCompare[uid]) {
      auto copy = theirs.find(c);
      if (copy == theirs.end() || copy->second.deleted || taken.count(c)) continue;
      if (copy->second.bytes != original->second.bytes) continue;
      out.copyOf[uid] = c;
      taken.insert(c);
      break;
    }
  }
  // Puts the source back as the selected folder for the caller and shows whether its numbering
  // held while the other folder was open.
  auto back = selectFrom(link, from);
  if (!back) return fail(back.error());
  if (*back != out.sourceValidity) out.copyOf.clear();  // renumbered meanwhile: the UIDs prove nothing
  return out;
}

// Reads the folder now selected. UIDs it no longer holds are left out, so absence from the result
// does not mean that a message is there unmarked.
Result<std::vector<std::uint32_t>> markedDeleted(imap::Link& link, const std::vector<std::uint32_t>& uids) {
  auto there = held(link, uids, "(UID FLAGS)");
  if (!there) return fail(there.error());
  std::vector<std::uint32_t> out;
  for (const auto& [uid, h] : *there)
    if (h.deleted) out.push_back(uid);
  return out;
}

// Stores which copy belongs to which original and gives the copies the originals' locations in the
// destination. An empty result is a success that recorded nothing.
Result<imap::MovedUids> recordCopiesMade(Store& store, const std::string& accountId,
                                                    const ServerFolder& from, std::uint32_t sourceValidity,
                                                    const ServerFolder& to, const imap::CopyResult& answer) {
  auto pairs = imap::pairMovedUids(answer.sourceUids, answer.destUids, kMaxCopyUids);
  // UIDs that do not pair up completely would tie an original to the wrong copy, so a partial
  // answer is dropped whole.
  if (!answer.hasUids || !pairs.complete) return imap::MovedUids{};
  CopiesMade made{accountId, from.mailboxId, sourceValidity, pairs.source, to.mailboxId, answer.uidValidity, pairs.dest};
  // The record goes in before the locations: if the second step fails, the pairs are still there
  // to be checked later.
  if (auto s = store.RecordCopiesMade(made); !s) return fail(s.error());
  if (auto s = store.copyLocations(from.mailboxId, pairs.source, to.mailboxId, pairs.dest); !s) return fail(s.error());
  return pairs;
}

// Tells whether the one message named by the answer is in the folder at `path`, which is left
// selected read-only. False means unproven, not that the append failed.
Result<bool> appendedCopyStands(imap::Link& link, const std::string& path, const imap::CopyResult& answer) {
  // One appended message must come back as exactly one UID; a longer or open-ended set does not
  // say which message it is.
  if (!answer.hasUids || answer.destUids.count() != 1 || answer.destUids.openEnded()) return false;
  std::uint32_t uid = answer.destUids.ranges.front().first;
  // IMAP UIDs start at 1, so 0 names no message.
  if (uid == 0) return false;
  link.alive();
  auto examined = link.client().select(path, true);
  if (!examined) return fail(examined.error());
  if (examined->uidValidity != answer.uidValidity) return false;
  auto standing = standingUids(link, {uid});
  if (!standing) return fail(standing.error());
  return standing->count(uid) == 1;
}

// Needs the source selected for changes under the UIDVALIDITY the UIDs belong to; nothing here
// selects or checks it. A failure returns at once and leaves the later steps undone.
Status removeOriginals(Store& store, imap::Link& link, const ServerFolder& from,
                       const std::vector<std::uint32_t>& originals) {
  if (originals.empty()) return {};
  // The mark must be stored before the server sees \Deleted. If the link drops between the next
  // two commands, it is what tells finishCutRemovals that this removal was begun here.
  if (auto s = store.MarkOriginalsBeingRemoved(from.mailboxId, originals); !s) return s;
  imap::Client& client = link.client();
  std::string set = imap::formatUidSet(originals);
  link.alive();
  if (auto s = client.uidStore(set, "+FLAGS.SILENT", {"\\Deleted"}); !s) return s;
  link.alive();
  // UID EXPUNGE is limited to the given UIDs, so messages that another client marked \Deleted in
  // the same folder stay.
  if (auto s = client.uidExpunge(set); !s) return s;
  // The records and locations go only after the server has expunged; dropped earlier, they would
  // be missing when a cut removal has to be settled.
  if (auto s = store.ForgetCopiesOfOriginals(from.mailboxId, originals); !s) return s;
  return store.RemoveLocations(from.mailboxId, originals);
}

// Takes back the mark set by removeOriginals, in the store only; a \Deleted flag on the server is
// not touched.
Status keepOriginals(Store& store, const ServerFolder& from, const std::vector<std::uint32_t>& originals) {
  return store.MarkOriginalsBeingRemoved(from.mailboxId, originals, false);
}

// Removes copies from the destination and then from the store, in that order, so that a failed
// removal keeps its records. The destination stays selected afterwards.
Status takeBackCopies(Store& store, imap::Link& link, const ServerFolder& to, const std::vector<std::uint32_t>& copies) {
  if (copies.empty()) return {};
  link.alive();
  if (auto s = link.client().select(to.path, false); !s) return fail(s.error());
  if (auto s = takeBack(link, copies); !s) return s;
  if (auto s = store.ForgetCopiesMade(to.mailboxId, copies); !s) return s;
  return store.RemoveLocations(to.mailboxId, copies);
}

// Settles removals that were begun but not finished, one pair of folders at a time. Refusals by
// the server leave that part of the work as it is, while other errors end the call. The result is
// true only if the server accepted an expunge or an unmarking.
Result<bool> finishCutRemovals(Store& store, imap::Link& link, const std::string& accountId) {
  auto cut = store.CopiesWithOriginalsBeingRemoved(accountId);
  if (!cut) return fail(cut.error());
  if (cut->empty()) return false;
  auto boxes = store.ServerMailboxes(accountId);
  if (!boxes) return fail(boxes.error());
  std::map<std::string, std::string> pathOf;
  for (const auto& [path, id] : *boxes) pathOf[id] = path;

  std::map<std::pair<std::string, std::string>, std::vector<CopyMade>> groups;  // (source, copy folder)
  // Three copies from A to B and one from A to C make two groups, so the folders are opened once
  // per group and not once per message.
  for (auto& c : *cut) groups[{c.sourceMailbox, c.copyMailbox}].push_back(std::move(c));
  bool changed = false;
  imap::Client& client = link.client();
  for (const auto& [folders, copies] : groups) {
    const auto& [sourceId, copyId] = folders;
    std::vector<std::uint32_t> originals;
    for (const auto& c : copies) originals.push_back(c.sourceUid);
    auto source = pathOf.find(sourceId);
    if (source == pathOf.end()) {
      // The folder is gone, and its originals with it.
      if (auto s = store.ForgetCopiesOfOriginals(sourceId, originals); !s) return fail(s.error());
      continue;
    }
    // Stays empty when the destination is gone, refuses to open or was renumbered; marked
    // originals are then unmarked below and not expunged.
    std::set<std::uint32_t> standing;
    if (auto dest = pathOf.find(copyId); dest != pathOf.end()) {
      link.alive();
      auto examined = client.select(dest->second, true);
      if (!examined && !imap::isRefusal(examined.error())) return fail(examined.error());
      if (examined) {
        std::vector<std::uint32_t> ask;
        for (const auto& c : copies)
          if (c.copyValidity == examined->uidValidity) ask.push_back(c.copyUid);
        auto found = standingUids(link, ask);
        if (!found) return fail(found.error());
        standing = std::move(*found);
      }
    }
    link.alive();
    auto selected = client.select(source->second, false);
    // If the source refuses to open, the four lists below stay empty and the group's records
    // remain.
    if (!selected && !imap::isRefusal(selected.error())) return fail(selected.error());
    // Suppose originals 11 to 14 under the same UIDVALIDITY: 11 is missing and is gone; 12 lacks
    // \Deleted and is unmarked; 13 has it and its copy stands, so it is expunged; 14 has it but
    // its copy does not stand, so it is to be unmarked.
    std::vector<std::uint32_t> expunge, unmark, unmarked, gone;
    if (selected) {
      std::vector<std::uint32_t> ours;
      // Originals recorded under another UIDVALIDITY can no longer be found by UID, so their
      // records are dropped without touching any message.
      for (const auto& c : copies)
        if (c.sourceValidity == selected->uidValidity) ours.push_back(c.sourceUid);
        else gone.push_back(c.sourceUid);
      auto there = held(link, ours, "(UID FLAGS)");
      if (!there) return fail(there.error());
      for (const auto& c : copies) {
        if (c.sourceValidity != selected->uidValidity) continue;
        auto it = there->find(c.sourceUid);
        if (it == there->end()) gone.push_back(c.sourceUid);
        else if (!it->second.deleted) unmarked.push_back(c.sourceUid);
        else if (standing.count(c.copyUid)) expunge.push_back(c.sourceUid);
        else unmark.push_back(c.sourceUid);
      }
    }
    // Left unmarked (the cut came before the mark, or another client took it off): the
    // original stays, and a move still queued goes on from the recorded copy.
    if (auto s = keepOriginals(store, {sourceId, source->second}, unmarked); !s) return fail(s.error());
    if (auto s = store.ForgetCopiesOfOriginals(sourceId, gone); !s) return fail(s.error());
    if (!expunge.empty()) {
      link.alive();
      auto done = client.uidExpunge(imap::formatUidSet(expunge));
      // After a refusal the records and locations stay as they are, and the result is not set to
      // changed.
      if (!done && !imap::isRefusal(done.error())) return fail(done.error());
      if (done) {
        changed = true;
        logf("sync {}: finished removing {} moved messages from {}", accountId, expunge.size(), source->second);
        if (auto s = store.ForgetCopiesOfOriginals(sourceId, expunge); !s) return fail(s.error());
        if (auto s = store.RemoveLocations(sourceId, expunge); !s) return fail(s.error());
      }
    }
    if (!unmark.empty()) {
      // Its copy is gone: the original is all there is of the message.
      link.alive();
      auto kept = client.uidStore(imap::formatUidSet(unmark), "-FLAGS.SILENT", {"\\Deleted"});
      if (!kept && !imap::isRefusal(kept.error())) return fail(kept.error());
      if (kept) {
        changed = true;
        // Only the copy record goes; the original's location stays because the message remains in
        // the source.
        if (auto s = store.ForgetCopiesOfOriginals(sourceId, unmark); !s) return fail(s.error());
      }
    }
  }
  return changed;
}

}  // namespace velmora::mailsync
