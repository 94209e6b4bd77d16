#include "assistant/store_proposals.hpp"

#include "core/store/store.hpp"

namespace velmora::assistant {

Result<ProposalView> StoreProposals::proposal(const std::string& id) {
  auto p = store_.proposal(id);
  if (!p) return fail(p.error());
  return ProposalView{p->id, p->kind, p->state, p->accountId, p->threadId, p->title, p->payload.text, p->result.text};
}

Result<std::optional<TaskView>> StoreProposals::localTask(const std::string& id) {
  // Any failure, no such task included, means the task cannot be vouched for.
  auto t = store_.localTask(id);
  if (!t) return std::optional<TaskView>();
  return std::optional<TaskView>(TaskView{t->id, t->title, t->dueDate, t->notes});
}

}  // namespace velmora::assistant
