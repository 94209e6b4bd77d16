// Deleting a draft from the server's Drafts folder and from the store.
#include <fmt/format.h>

#include "core/store/store.hpp"
#include "sync/compose/header_text.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/send/folder_by_role.hpp"
#include "sync/send/short_link.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

Error draftsChanged() {
  return problem("The Drafts folder changed on the server, so the draft wasn't deleted. Try again after the next sync.");
}

Result<bool> storeKnows(Store& store, const std::string& messageId) {
  auto conn = store.writer();
  return conn->one<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?)", messageId);
}

// Marks the UIDs deleted and, where the server can expunge exactly them, expunges them.
Status removeUids(imap::Client& client, const std::vector<std::uint32_t>& uids) {
  std::string set = imap::formatUidSet(uids);
  if (auto stored = client.uidStore(set, "+FLAGS.SILENT", {"\\Deleted"}); !stored) return stored;
  // Without UIDPLUS the copy stays marked deleted; the folder passes never list such messages.
  if (client.has("UIDPLUS")) return client.uidExpunge(set);
  return {};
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
  auto removed = finishShortLink(**link, removeUids(client, {copy->UID}));
  if (!removed) return removed;
  if (auto deleted = store_.DeleteMessage(messageId); !deleted) return deleted;
  if (callbacks_.onChange) callbacks_.onChange();
  return {};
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
  auto removed = finishShortLink(**link, removeUids(client, found->numbers));
  if (!removed) return removed;
  if (callbacks_.onChange) callbacks_.onChange();
  return {};
}

}  // namespace velmora
