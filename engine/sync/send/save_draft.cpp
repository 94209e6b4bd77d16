// Saving a draft: the new version is filed in Drafts before the previous one is deleted, and
// the previous one goes only once the new version stands by the UID the server gave it, so a
// failure between the two leaves both rather than neither.
#include "core/base/log.hpp"
#include "sync/compose/compose.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

Result<std::string> Syncer::SaveDraft(const Draft& draft) {
  auto out = Compose(store_, std::chrono::system_clock::now(), true, draft);
  if (!out) return fail(out.error());
  bool stands = false;
  auto id = file(draft.accountId, "drafts", out->Raw, {"\\Draft", "\\Seen"}, {}, &stands);
  if (!id) {
    if (id.error().is(kItemNotFound)) return fail(problem("This account has no Drafts folder on the server."));
    return fail(id.error());
  }
  if (!draft.draftId.empty() && !stands) {
    // Without the new version's own copy standing, the previous one is the user's text.
    logf("draft {}: saved, the previous version stays until the new one is seen on the server", draft.accountId);
  } else if (!draft.draftId.empty()) {
    if (auto deleted = DeleteDraft(draft.draftId); !deleted)
      logf("draft {}: saved, but deleting the previous version failed: {}", draft.accountId, deleted.error().text());
  }
  if (callbacks_.onChange) callbacks_.onChange();
  return id;
}

}  // namespace velmora
