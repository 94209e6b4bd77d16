#pragma once
// The rules that make the assistant's task suggestions trustworthy: evidence quoted from a mail
// the model saw, a change pinned to the stamp of the task it saw, completion only on clear
// evidence, and the in-place refinement of a pending proposal.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/context_records.hpp"
#include "assistant/suggestion_records.hpp"
#include "core/base/error.hpp"
#include "core/json/writer.hpp"
#include "core/store/proposal_records.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

// Tested against the start of the trimmed, case-folded stored title of a task to complete.
inline constexpr std::string_view deliverableTitlePrefixes[] = {"send ",   "email ",  "reply ",
                                                                "submit ", "upload ", "deliver "};
inline constexpr std::string_view incompleteEvidencePhrases[] = {
    "not completed", "not finished", "haven't",     "have not", "not sent",
    "will send",     "will complete", "will attach", "not approved", "not paid"};
inline constexpr std::string_view completionEvidencePhrases[] = {
    "attached", "sent ", "submitted", "completed", "finished", "uploaded", "delivered",
    "approved", "signed", "paid",      "resolved", "here is",  "here's"};

// Evidence as the phrase lists are matched against it: case-folded, with the typographic
// apostrophe read as the plain one.
std::string evidenceWords(std::string_view evidence);

// True when the trimmed evidence is 8 to 2000 bytes and occurs exactly in the body of a message
// of a context thread with that id.
bool sharedTaskEvidence(const std::string& threadId, const std::string& evidence, const ManagedContext& context);

struct LifecyclePayload {
  std::string kind;  // "task", "task_update" or "task_complete"
  json::Encoded payload;
};

// The proposal kind and payload of a task suggestion whose sizes and empty members were checked.
Result<LifecyclePayload> lifecyclePayload(Store& store, const std::map<std::string, Source>& sources,
                                          const Suggestion& suggestion, const Source& source,
                                          const ManagedContext& context);

// Rewrites a pending proposal in place from a newer suggestion about it, under the store's
// proposal lock; the proposal keeps its id, kind, thread, account, source and creation time.
Result<Proposal> refineProposal(Store& store, const std::string& id, proposalInput input, const ManagedContext& context,
                                std::chrono::system_clock::time_point now);

}  // namespace velmora::assistant
