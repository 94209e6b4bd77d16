// Filing a message into one of the account's server folders with APPEND, and making the store
// know the copy at once when the server tells its UID.
#include "core/base/log.hpp"
#include "core/mime/parse_message.hpp"
#include "core/store/store.hpp"
#include "sync/compose/mime_writer.hpp"
#include "sync/mailsync/copy_evidence.hpp"
#include "sync/send/folder_by_role.hpp"
#include "sync/send/short_link.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<std::string> Syncer::file(const std::string& accountId, const std::string& role, std::string_view raw,
                                 const std::vector<std::string>& flags, std::stop_token stop, bool* stands) {
  if (stands) *stands = false;
  auto folder = folderByRole(store_, accountId, role);
  if (!folder) return fail(folder.error());
  auto link = openShortLink(*this, accountId, stop);
  if (!link) return fail(link.error());

  auto now = std::chrono::system_clock::now();
  // The guard is re-armed while the message's bytes are still moving, so a large message on a
  // slow line is not cut off for being large; only a server that stops taking bytes or stops
  // answering is.
  imap::Link* guard = link->get();
  auto appended =
      (*link)->client().append(folder->path, flags, compose::internalDateValue(now), raw, [guard] { guard->alive(); });
  Status work = appended ? Status{} : Status(fail(appended.error()));
  if (appended && stands) {
    // Asked on the same link: the copy the server named stands, or nothing it replaces goes.
    auto standing = mailsync::appendedCopyStands(**link, folder->path, *appended);
    if (standing) *stands = *standing;
    else logf("file {}: filed, not confirmed: {}", accountId, standing.error().text());
  }
  auto ended = finishShortLink(**link, work);
  if (!ended) return fail(ended.error());

  // From here on the copy is on the server; nothing below removes it. Whatever fails, the
  // account's next pass imports it.
  auto parsed = parseMessage(raw, now);
  if (!parsed) {
    Wake(accountId);
    return fail(parsed.error());
  }
  std::string messageId = accountId + "/" + parsed->messageId;
  std::uint32_t uid = 0;
  if (appended->hasUids && appended->destUids.count() == 1 && !appended->destUids.openEnded())
    uid = appended->destUids.ranges.front().first;
  // A UID under another UIDVALIDITY than the store knows belongs to a folder the pass has yet
  // to reconcile; recording it now could name the wrong message later.
  if (uid == 0 || (folder->uidValidity != 0 && appended->uidValidity != folder->uidValidity)) {
    Wake(accountId);
    return messageId;
  }
  incomingMessage in{accountId, folder->mailboxId, uid, true, false, std::move(*parsed)};
  if (auto added = store_.addMessage(std::move(in)); !added) {
    logf("file {}: stored on the server, not here yet: {}", accountId, added.error().text());
    Wake(accountId);
  }
  return messageId;
}

}  // namespace velmora
