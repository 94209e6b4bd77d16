// Deleting a draft from the server's Drafts folder and its copy there from the store.
#include <fmt/format.h>

#include "core/store/store.hpp"
#include "sync/compose/header_text.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/copy_take_back.hpp"
#include "sync/mailsync/given_up.hpp"
#include "sync/send/folder_by_role.hpp"
#include "sync/send/short_link.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

// What a delete of a draft the server only marked \Deleted fails with, beside its sentence.
const Sentinel kMarkedOnly{"draft only marked deleted"};

// The server kept the draft marked \Deleted: the folder passes no longer list it, and the
// next expunge of any mail app removes it.
Error markedOnly(const std::string& said) {
  return problem(fmt::format(
                     "The server only marked the draft for deletion{}: it's gone from Drafts once a mail app "
                     "cleans up the folder.",
                     said))
      .also(kMarkedOnly);
}

Error draftsChanged() {
  return problem("The Drafts folder changed on the server, so the draft wasn't deleted. Try again after the next sync.");
}

Result<bool> storeKnows(Store& store, const std::string& messageId) {
  auto conn = store.writer();
  return conn->one<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?)", messageId);
}

std::string saidBy(const Error& refusal) {
  std::string said = mailsync::serverWords(refusal);
  return said.empty() ? "" : fmt::format(" and said “{}”", said);
}

// The draft at `uids` of the selected Drafts folder goes. A server that refuses its expunge gets
// the mark taken off again, so no mail app's next expunge removes a draft the user was told
// stayed; what the user is told is what the server then holds.
Status removeDraft(imap::Link& link, const std::vector<std::uint32_t>& uids) {
  imap::Client& client = link.client();
  if (!client.has("UIDPLUS")) {
    // Without UIDPLUS the copy stays marked deleted, as an EXPUNGE would also remove what other
    // mail apps marked; the folder passes never list such messages.
    return client.uidStore(imap::formatUidSet(uids), "+FLAGS.SILENT", {"\\Deleted"});
  }
  auto taken = mailsync::takeBack(link, uids);
  if (taken || !imap::isRefusal(taken.error())) return taken;
  auto standing = mailsync::standingUids(link, uids);
  if (!standing) return fail(standing.error());
  if (standing->size() == uids.size())
    return fail(problem(fmt::format(
        "The server refused to delete the draft{}, so it's still in Drafts. Try again later, or delete it with "
        "your provider's webmail if the server keeps refusing.",
        saidBy(taken.error()))));
  return fail(markedOnly(saidBy(taken.error())));
}

}  // namespace

Status Syncer::DeleteDraft(const std::string& messageId) {
  std::size_t slash = messageId.find('/');
  if (slash == std::string::npos) return fail(itemNotFound());
  std::string accountId = messageId.substr(0, slash);

  auto copy = store_.Copy(messageId, "drafts");
  if (!copy) {
    if (!copy.error().is(kItemNotFound)) return fail(copy.error());
    auto known = storeKnows(store_, messageId);
    if (!known) return fail(known.error());
    if (!*known) return deleteUnimportedDraft(accountId, messageId.substr(slash + 1));
    auto located = store_.Located(messageId);
    if (!located) return fail(located.error());
    if (*located) return fail(problem("That message isn't a draft."));
    // Kept only here: never filed, so there is nothing on the server to remove.
    return store_.DeleteMessage(messageId);
  }

  auto validity = storedUidValidity(store_, copy->MailboxID);
  if (!validity) return fail(validity.error());
  auto link = openShortLink(*this, accountId);
  if (!link) return fail(link.error());
  imap::Client& client = (*link)->client();
  auto selected = client.select(copy->Path, false);
  if (!selected) return finishShortLink(**link, fail(selected.error()));
  if (selected->uidValidity != *validity) {
    // The stored UID may name another message now; the account's pass has to catch up first.
    (void)finishShortLink(**link, {});
    Wake(accountId);
    return fail(draftsChanged());
  }
  auto removed = finishShortLink(**link, removeDraft(**link, {copy->UID}));
  if (!removed && !removed.error().is(kMarkedOnly)) return removed;
  // Only the Drafts copy is gone: the same message in another folder stays where it is.
  if (auto forgot = store_.ForgetCopy(copy->MailboxID, copy->UID); !forgot) return forgot;
  if (callbacks_.onChange) callbacks_.onChange();
  return removed;
}

Status Syncer::deleteUnimportedDraft(const std::string& accountId, const std::string& headerId) {
  // A draft saved moments ago, or on a server that does not tell UIDs, may be on the server
  // before any pass imported it: find it there by its Message-ID.
  if (!compose::isMessageIdText(headerId)) return fail(itemNotFound());
  auto folder = folderByRole(store_, accountId, "drafts");
  if (!folder) return fail(folder.error());
  auto link = openShortLink(*this, accountId);
  if (!link) return fail(link.error());
  imap::Client& client = (*link)->client();
  auto selected = client.select(folder->path, false);
  if (!selected) return finishShortLink(**link, fail(selected.error()));
  auto found = client.uidSearch(fmt::format("UNDELETED HEADER Message-ID \"<{}>\"", headerId));
  if (!found) return finishShortLink(**link, fail(found.error()));
  if (found->numbers.empty()) return finishShortLink(**link, fail(itemNotFound()));
  auto removed = finishShortLink(**link, removeDraft(**link, found->numbers));
  if (!removed) return removed;
  if (callbacks_.onChange) callbacks_.onChange();
  return {};
}

}  // namespace velmora
