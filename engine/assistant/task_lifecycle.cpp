/*
 * Turns a model's task suggestion into the payload of a proposal, and rewrites a pending proposal
 * in place when a newer suggestion refines it. For a change to an existing task, lifecyclePayload
 * first looks for the quoted evidence in the context that was sent, then reads the task from the
 * store and compares its stamp with the one the model was shown. Completion must also pass phrase
 * tests and, for tasks about sending something, a sender test. refineProposal compares the
 * proposal with both the context and the store while it holds the store's proposal lock. No task
 * is changed here: the result is a payload or a proposal.
 */
#include "assistant/task_lifecycle.hpp"

#include "assistant/task_checks.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/case_fold.hpp"
#include "core/store/followup_records.hpp"
#include "core/store/store.hpp"
#include "core/store/task_records.hpp"

namespace velmora::assistant {

namespace {

// The pointer leads into the context, so it is valid only as long as the context is; null when the
// thread is not part of it.
const ContextThread* contextThread(const ManagedContext& context, const std::string& threadId) {
  for (const auto& t : context.threads)
    if (t.id == threadId) return &t;
  return nullptr;
}

// Matches substrings, so the spaces inside a phrase are its only word boundaries: "sent " does not
// hit "presentation". The text must already be folded, as evidenceWords returns it.
bool containsAny(std::string_view text, std::span<const std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

Error unverified() { return problem("Zorvi could not verify the task and supporting email. Review the task directly."); }

// The stored notes, with what the suggestion adds after them: never rewritten, only appended.
std::string appendNotes(const std::string& stored, std::string added, const std::string& shown) {
  // Text the notes already contain adds nothing, so the same suggestion made twice does not repeat
  // itself.
  if (added.empty() || added == stored || stored.find(added) != std::string::npos) return stored;
  // The model may send back the notes it was shown with its addition behind them. With "Call Bo"
  // stored and shown, "Call Bo\nBring the contract" is cut to "Bring the contract" and the result
  // is "Call Bo\n\nBring the contract".
  if (!shown.empty() && added.starts_with(shown)) added = trimSpace(std::string_view(added).substr(shown.size()));
  if (added.empty()) return stored;
  return stored.empty() ? added : stored + "\n\n" + added;
}

}  // namespace

std::string evidenceWords(std::string_view evidence) {
  std::string plain;
  plain.reserve(evidence.size());
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    // Near the end substr gives fewer than three bytes, which compare unequal, so nothing is read
    // past the text. Skipping two bytes plus the loop's own step passes the whole character:
    // "haven’t" becomes "haven't" and can match the phrase list.
    if (evidence.substr(i, 3) == "\xE2\x80\x99") {  // U+2019, the typographic apostrophe
      plain += '\'';
      i += 2;
      continue;
    }
    plain += evidence[i];
  }
  return foldCase(plain);
}

// The comparison is byte for byte within one body: a quote with other capitals or spacing, or one
// that spans two messages, is not found.
bool sharedTaskEvidence(const std::string& threadId, const std::string& evidence, const ManagedContext& context) {
  std::string quoted = trimSpace(evidence);
  if (quoted.size() < 8 || quoted.size() > 2000) return false;
  for (const auto& t : context.threads) {
    if (t.id != threadId) continue;
    for (const auto& m : t.messages)
      if (m.body.find(quoted) != std::string::npos) return true;
  }
  return false;
}

Result<LifecyclePayload> lifecyclePayload(Store& store, const std::map<std::string, Source>& sources,
                                          const Suggestion& s, const Source& source, const ManagedContext& context) {
  const std::string& thread = source.threadId;
  // A suggestion without an action is treated as a creation and needs neither reason nor evidence
  // here; as soon as it names an action, "create" included, it needs both.
  if (!s.action.empty() && (trimSpace(s.reason).empty() || !sharedTaskEvidence(thread, s.evidence, context)))
    return fail(requestInvalid());
  const std::string action = s.action.empty() ? "create" : s.action;
  if (action == "create") {
    if (!s.targetTaskID.empty()) return fail(requestInvalid());
    taskInput t{sanitizeAIText(s.title, 200), sanitizeAIText(s.notes, 3000), "todo", s.dueDate, thread};
    return LifecyclePayload{"task", json::encode(t)};
  }
  if (action != "update" && action != "complete") return fail(requestInvalid());

  // The target is looked up among the sources that were sent, and the store id is taken from that
  // source, so an id the model made up finds no task.
  auto named = sources.find(s.targetTaskID);
  if (named == sources.end() || named->second.kind != "task" || !sharedTaskEvidence(thread, s.evidence, context))
    return fail(unverified());
  auto task = store.localTask(named->second.taskId);
  if (!task || task->threadId != thread || task->status != "todo") return fail(requestInvalid());
  const ContextTask* shown = nullptr;
  for (const auto& t : context.tasks)
    if (t.id == s.targetTaskID) shown = &t;
  // Equal stamps mean the task is still the one the model saw. The stamp also goes into the
  // payload as expectedUpdatedAt, which pins the proposal to that state of the task.
  if (!shown || shown->updatedAt != task->updatedAt)
    return fail(problem("The task changed while Zorvi was reviewing it. Try again."));

  taskMutation m;
  m.taskId = task->id;
  m.threadId = thread;
  m.expectedUpdatedAt = shown->updatedAt;
  if (action == "update") {
    std::string title = sanitizeAIText(s.title, 200);
    // A title that comes back as it was shown means no change, so the stored title is kept and a
    // difference between its shown and stored forms is not taken for an edit.
    m.title = title == shown->title ? task->title : title;
    m.notes = appendNotes(task->notes, sanitizeAIText(s.notes, 3000), shown->notes);
    // The limit applies to the joined notes: 19000 stored bytes, the two line breaks and 1500 new
    // bytes make 20502 and are refused.
    if (m.notes.size() > 20000) return fail(requestInvalid());
    m.status = task->status;
    // An empty date means unchanged, so an update can move a due date but not clear it.
    m.dueDate = s.dueDate.empty() ? task->dueDate : s.dueDate;
    return LifecyclePayload{"task_update", json::encode(m)};
  }

  const std::string quoted = trimSpace(s.evidence);
  const std::string storedTitle = foldCase(trimSpace(task->title));
  bool deliverable = false;
  // Each prefix ends in a space, so "Send report" counts as a deliverable and "Sender list" does
  // not.
  for (auto prefix : deliverableTitlePrefixes) deliverable = deliverable || storedTitle.starts_with(prefix);
  if (deliverable) {
    const ContextThread* ct = contextThread(context, thread);
    std::string owner = ct ? ct->ownerEmail : "";
    // The context's owner address comes first and the store's is the fallback. With neither,
    // ownSent stays false and the completion is refused.
    if (owner.empty()) {
      auto read = threadOwnerEmail(store, source.accountId);
      if (read) owner = *read;
    }
    bool ownSent = false;
    // One message must meet both conditions: sent by the owner and containing the quote. A quote
    // from somebody else's mail does not count, even if the owner wrote in the same thread.
    if (ct && !owner.empty())
      for (const auto& msg : ct->messages)
        ownSent = ownSent || (equalFolded(followUpEmail(msg.from), owner) && msg.body.find(quoted) != std::string::npos);
    if (!ownSent)
      return fail(problem("This task needs evidence in your own sent email before Zorvi can suggest completing it."));
  }
  const std::string words = evidenceWords(quoted);
  // The negative phrases are tested first because they can contain a positive one: "not finished"
  // also contains "finished" and would pass the test below.
  if (containsAny(words, incompleteEvidencePhrases)) return fail(requestInvalid());
  if (!containsAny(words, completionEvidencePhrases))
    return fail(problem("The email does not contain clear evidence that this task is complete."));
  return LifecyclePayload{"task_complete", json::encode(m)};
}

Result<Proposal> refineProposal(Store& store, const std::string& id, proposalInput input, const ManagedContext& context,
                                std::chrono::system_clock::time_point now) {
  // Held to the end, so the read of the stored proposal, its validation and the update run under
  // one hold of the lock.
  std::lock_guard hold(store.proposalMu);
  input.kind = trimSpace(input.kind);
  input.title = trimSpace(input.title);
  bool listed = false;
  // The proposal must have been shown to the model as pending, with the same kind and thread; an
  // id that is merely present in the store is not enough.
  for (const auto& p : context.proposals)
    listed = listed || (p.id == id && p.state == kProposalPending && p.kind == input.kind && p.sourceID == input.threadId);
  if (!listed) return fail(requestInvalid());
  auto stored = store.proposal(id);
  if (!stored) return fail(stored.error());
  // The context may be older than the store, so the same conditions are tested again on the stored
  // row, now with the account as well.
  if (stored->state != kProposalPending || stored->kind != input.kind || stored->threadId != input.threadId ||
      stored->accountId != input.accountId)
    return fail(requestInvalid());
  if (input.kind == "followup") {
    FollowUpInput before, after;
    if (!json::decode(stored->payload.text, before) || !json::decode(input.payload.text, after))
      return fail(requestInvalid());
    // A refinement never moves the reminder's baseline.
    after.baselineMessageId = before.baselineMessageId;
    after.baselineDate = before.baselineDate;
    input.payload.text = json::encode(after).text;
  }
  if (input.title.empty() || input.title.size() > 500 || input.payload.text.size() > 65536 ||
      input.reason.size() > 1000 || input.evidence.size() > 2000)
    return fail(requestInvalid());
  if (auto valid = store.validateProposal(input, now); !valid) return fail(valid.error());
  // The work the proposal now stands for: its key and, where the suggestion was made under a
  // newer fingerprint, that one, so the conversation check and the de-duplication follow it.
  if (input.checkFingerprint.empty()) input.checkFingerprint = stored->checkFingerprint;
  {
    Conn c = store.writer();
    // The WHERE clause repeats the state and the payload read above, so the row changes only if it
    // is still the one that was validated. Otherwise no row matches, the count is 0 and the
    // request is refused.
    auto changed = c->run(
        "UPDATE assistant_proposals SET title = ?, payload = ?, reason = ?, evidence = ?, dedup_key = ?, "
        "check_fingerprint = ? WHERE id = ? AND state = 'pending' AND payload = ?",
        input.title, input.payload.text, input.reason, input.evidence, proposalDedupKey(input),
        input.checkFingerprint, id, stored->payload.text);
    // Another pending proposal already stands for the refined work.
    if (!changed) return fail(changed.error().is(sql::kConstraint) ? requestInvalid() : changed.error());
    if (*changed != 1) return fail(requestInvalid());
  }
  return store.proposal(id);
}

}  // namespace velmora::assistant
