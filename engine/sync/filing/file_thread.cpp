// Filing a conversation into a named server folder: every message of the thread is copied
// (labelling) or moved there on a short connection of its own. It runs under the account's
// mail-write lock, after the account's queued changes were pushed, so it never races the sync
// session's own push; the store learns the new locations at once where the server tells them.
#include <optional>

#include "core/store/store.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/copy_evidence.hpp"
#include "sync/mailsync/copy_take_back.hpp"
#include "sync/mailsync/sync_context.hpp"
#include "sync/send/short_link.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

// The most UIDs one COPYUID answer is read into (one message is filed at a time).
constexpr std::uint64_t kMaxFiledUids = 1024;

Error cancelled() { return Error::of(net::kCancelled).also(net::kTransport); }

Error sourceChanged() { return problem("The source folder changed on the server. Sync it before filing this email."); }

struct Folder {
  std::string id, path;
};

// One server copy of a thread message.
struct Location {
  std::string message, mailbox, path;
  std::uint32_t uid = 0, validity = 0;
};

// The folder the user named, by display name (ignoring letter case the way the rest of the
// engine does, beyond ASCII) or by its exact path; none when it does not exist yet.
Result<std::optional<Folder>> findTarget(Store& store, const std::string& accountId, const std::string& folder) {
  std::vector<Folder> found;
  bool holdsMail = true;
  auto conn = store.writer();
  auto st = conn->query(
      "SELECT id,path,selectable FROM mailboxes WHERE account_id=? AND path IS NOT NULL AND "
      "(casefold(name)=casefold(?) OR path=?)",
      accountId, folder, folder);
  if (!st) return fail(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    found.push_back({st->text(0), st->text(1)});
    holdsMail = st->int64(2) != 0;
  }
  if (found.size() > 1) return fail(problem("More than one folder has that name. Use its full folder path."));
  if (found.empty()) return std::optional<Folder>{};
  if (!holdsMail) return fail(problem("That folder only holds other folders. Choose a folder inside it."));
  return std::optional<Folder>{found.front()};
}

Result<std::int64_t> serverCopies(Store& store, const std::string& accountId, const std::string& threadId) {
  auto conn = store.writer();
  return conn->one<std::int64_t>(
      "SELECT COUNT(*) FROM message_locations ml JOIN messages m ON m.id=ml.message_id JOIN threads t ON "
      "t.id=m.thread_id WHERE t.id=? AND t.account_id=?",
      threadId, accountId);
}

// One copy per message to file from: the INBOX first, then other folders, archives last; Sent
// and Drafts copies stay where they are when moving.
Result<std::vector<Location>> sources(Store& store, const std::string& accountId, const std::string& threadId,
                                      const std::string& targetId, bool move) {
  std::string sql =
      "SELECT m.id,mb.id,mb.path,ml.uid,mb.uid_validity FROM message_locations ml JOIN messages m ON "
      "m.id=ml.message_id JOIN threads t ON t.id=m.thread_id JOIN mailboxes mb ON mb.id=ml.mailbox_id WHERE t.id=? "
      "AND t.account_id=? AND mb.path IS NOT NULL AND mb.id<>?";
  if (move) sql += " AND COALESCE(mb.role,'') NOT IN ('sent','drafts')";
  sql += " ORDER BY m.id,CASE WHEN mb.role='inbox' THEN 0 WHEN mb.role='archive' THEN 2 ELSE 1 END,mb.position";
  std::vector<Location> out;
  auto conn = store.writer();
  auto st = conn->query(sql, threadId, accountId, targetId);
  if (!st) return fail(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Location l{st->text(0), st->text(1), st->text(2), static_cast<std::uint32_t>(st->int64(3)),
               static_cast<std::uint32_t>(st->int64(4))};
    if (!out.empty() && out.back().message == l.message) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// Whether a label needs no copy: the target holds a copy of the message as the store sees it
// (never proof enough to remove anything; see copy_evidence.hpp). One the store knows counts only while the
// server holds it without \Deleted (an unfinished take-back may have left it marked), and any
// other is forgotten. Leaves the target selected when the store knows a copy there.
Result<bool> standsInTarget(Store& store, imap::Link& link, const std::string& messageId, const Folder& target) {
  std::vector<std::uint32_t> known;
  {
    auto conn = store.writer();
    auto st = conn->query("SELECT uid FROM message_locations WHERE message_id=? AND mailbox_id=?", messageId,
                          target.id);
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      known.push_back(static_cast<std::uint32_t>(st->int64(0)));
    }
  }
  if (known.empty()) return false;
  link.alive();
  if (auto selected = link.client().select(target.path, true); !selected) return fail(selected.error());
  auto standing = mailsync::standingUids(link, known);
  if (!standing) return fail(standing.error());
  std::vector<std::uint32_t> fallen;
  for (auto uid : known)
    if (!standing->count(uid)) fallen.push_back(uid);
  if (auto s = store.RemoveLocations(target.id, fallen); !s) return fail(s.error());
  return !standing->empty();
}

// Makes the folder on the server at exactly the given path and lets the store know it.
Result<Folder> createTarget(Store& store, imap::Link& link, const std::string& accountId, const std::string& folder) {
  imap::Client& client = link.client();
  link.alive();
  if (auto made = client.create(folder); !made) return fail(made.error());
  link.alive();
  auto selected = client.select(folder, false);
  if (!selected) return fail(selected.error());
  auto slash = folder.rfind('/');
  std::string parent = slash != std::string::npos && slash != 0 ? folder.substr(0, slash) : "";
  auto id = store.UpsertMailbox(accountId, folder, folder, std::nullopt, parent, selected->uidValidity);
  if (!id) return fail(id.error());
  return Folder{*id, folder};
}

// The message's own copy stands in the target already: only the source copy goes, by its own
// UID, which needs UID EXPUNGE so that no other message marked deleted in that folder goes with it.
Status removeSource(Store& store, imap::Link& link, const Location& from) {
  if (!link.client().has("UIDPLUS")) return fail(problem("This server cannot safely remove the existing source copy."));
  return mailsync::removeOriginals(store, link, {from.mailbox, from.path}, {from.uid});
}

// A server without MOVE: COPY, then STORE \Deleted and UID EXPUNGE of exactly the original. When
// the server refuses to remove the original, the copy is taken back so nothing is doubled.
Status copyAndExpunge(Store& store, imap::Link& link, const std::string& accountId, const Location& from,
                      const Folder& target) {
  imap::Client& client = link.client();
  mailsync::ServerFolder source{from.mailbox, from.path}, to{target.id, target.path};
  std::string uid = std::to_string(from.uid);
  // A copy takes the flags of its original: an original still marked \Deleted by an unfinished
  // earlier filing would give a copy that the next expunge of any mail client erases.
  link.alive();
  if (auto s = client.uidStore(uid, "-FLAGS.SILENT", {"\\Deleted"}); !s) return s;
  link.alive();
  auto copied = client.uidCopy(uid, target.path);
  if (!copied) return fail(copied.error());
  auto made = mailsync::recordCopiesMade(store, accountId, source, from.validity, to, *copied);
  if (!made) return fail(made.error());
  if (!made->complete || made->source != std::vector<std::uint32_t>{from.uid})
    return fail(problem("The server didn't say where it put the copy, so the email stays where it was as well."));
  Status deleted = mailsync::removeOriginals(store, link, source, {from.uid});
  if (!deleted) {
    const Error& e = deleted.error();
    if (imap::isRefusal(e) && !e.is(imap::kRefusedTransiently)) {
      // Only once the original has lost its \Deleted mark is the copy taken back: an original
      // still marked must keep its copy. A copy the server will not take back stays, unmarked.
      link.alive();
      if (auto s = client.uidStore(uid, "-FLAGS.SILENT", {"\\Deleted"}); !s)
        return imap::isRefusal(s.error()) ? fail(e) : s;
      if (auto s = mailsync::keepOriginals(store, source, {from.uid}); !s) return s;
      if (auto s = mailsync::takeBackCopies(store, link, to, made->dest); !s && !imap::isRefusal(s.error())) return s;
    }
    return fail(e);
  }
  return {};
}

Status moveOne(Store& store, imap::Link& link, const std::string& accountId, const Location& from,
               const Folder& target) {
  imap::Client& client = link.client();
  bool canMove = client.has("MOVE");
  if (!canMove && !client.has("UIDPLUS")) return fail(problem("This server cannot safely move mail."));
  if (!canMove) return copyAndExpunge(store, link, accountId, from, target);
  link.alive();
  auto moved = client.uidMove(std::to_string(from.uid), target.path);
  if (!moved) return fail(moved.error());
  auto pairs = imap::pairMovedUids(moved->sourceUids, moved->destUids, kMaxFiledUids);
  if (moved->hasUids && pairs.complete) return store.MoveLocations(from.mailbox, pairs.source, target.id, pairs.dest);
  // Without the new UID the next pass finds the message in the target by its Message-ID.
  return store.RemoveLocations(from.mailbox, {from.uid});
}

Status copyOne(Store& store, imap::Link& link, const Location& from, const Folder& target) {
  link.alive();
  auto copied = link.client().uidCopy(std::to_string(from.uid), target.path);
  if (!copied) return fail(copied.error());
  auto pairs = imap::pairMovedUids(copied->sourceUids, copied->destUids, kMaxFiledUids);
  if (copied->hasUids && pairs.complete && pairs.source.size() == pairs.dest.size())
    return store.copyLocations(from.mailbox, pairs.source, target.id, pairs.dest);
  return {};  // the next pass finds the copy by its Message-ID
}

struct Filing {
  Syncer& syncer;
  std::stop_token stop;
  std::string accountId, threadId, folder;
  bool move = false;
  bool touched = false;  // the server or the store changed: the sync job should look again

  Store& store() { return syncer.store(); }

  // Everything after the connection is open; the caller ends the link.
  Status onLink(imap::Link& link, std::optional<Folder> target) {
    mailsync::JobMemory memory;
    bool pushed = false;
    mailsync::SyncContext ctx{store(),
                              accountId,
                              "",
                              link.client(),
                              link,
                              stop,
                              memory,
                              {[&pushed] { pushed = true; }, {}, [](const std::function<void(SyncProgress&)>&) {}},
                              syncer.config().importLimits};
    Status flushed = mailsync::flushLocked(ctx);
    touched = touched || pushed;
    if (!flushed) return flushed;
    auto waiting = store().PendingChanges(accountId);
    if (!waiting) return fail(waiting.error());
    if (!waiting->empty())
      return fail(problem("Earlier mailbox changes are still syncing. Wait for them before filing this conversation."));

    if (!target) {
      auto made = createTarget(store(), link, accountId, folder);
      if (!made) return fail(made.error());
      touched = true;
      target = std::move(*made);
    }

    auto from = sources(store(), accountId, threadId, target->id, move);
    if (!from) return fail(from.error());
    for (const auto& location : *from) {
      if (stop.stop_requested()) return fail(cancelled());
      link.alive();
      Status filed;
      if (!move) {
        auto there = standsInTarget(store(), link, location.message, *target);
        if (!there) return fail(there.error());
        if (*there) continue;
        auto selected = link.client().select(location.path, false);
        if (!selected) return fail(selected.error());
        if (selected->uidValidity != location.validity) return fail(sourceChanged());
        link.alive();
        touched = true;
        filed = copyOne(store(), link, location, *target);
      } else {
        // Only the message's own copy in the target lets the source copy go.
        auto standing = mailsync::copiesThatStand(store(), link, {location.mailbox, location.path},
                                                  {target->id, target->path}, {location.uid});
        if (!standing) return fail(standing.error());
        if (standing->sourceValidity != location.validity) return fail(sourceChanged());
        link.alive();
        touched = true;
        filed = standing->copyOf.count(location.uid) ? removeSource(store(), link, location)
                                                      : moveOne(store(), link, accountId, location, *target);
      }
      if (!filed) return filed;
    }
    return {};
  }

  Status run() {
    if (stop.stop_requested()) return fail(cancelled());
    auto target = findTarget(store(), accountId, folder);
    if (!target) return fail(target.error());
    auto copies = serverCopies(store(), accountId, threadId);
    if (!copies) return fail(copies.error());
    if (*copies == 0) return fail(problem("Wait for this email to finish syncing before filing it."));

    auto link = openShortLink(syncer, accountId, stop);
    if (!link) return fail(link.error());
    Status result = onLink(**link, std::move(*target));
    // The goodbye's own outcome does not change what the filing did.
    (void)(*link)->end(result);
    return result;
  }
};

}  // namespace

Status Syncer::fileThread(std::stop_token stop, const std::string& accountId, const std::string& threadId,
                          const std::string& folder, bool move) {
  Filing filing{*this, stop, accountId, threadId, folder, move};
  Status result;
  {
    std::lock_guard writes(mailWrite(accountId));
    result = filing.run();
  }
  // No lock of the syncer is held while a callback runs. Whatever was filed before a failure
  // stays filed; the job's next pass confirms it all.
  if (result || filing.touched) {
    Wake(accountId);
    if (callbacks_.onChange) callbacks_.onChange();
  }
  return result;
}

}  // namespace velmora
