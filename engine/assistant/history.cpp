/*
 * Bounds the earlier chat turns and decides which of them the model may see. validAIHistoryInput
 * tests the raw turns while the request is checked, before there is any context. prepareHistory
 * needs the finished sources: it applies the limits again to the cleaned text, confirms cited
 * sources and proposals, and returns the kept turns with a description of the proposals they name.
 * Breaking a limit fails the whole request, while an unconfirmed reference costs only its turn.
 */
#include "assistant/history.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"

namespace velmora::assistant {

namespace {

std::string member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Text that does not parse, or parses to something other than an object, becomes an empty object.
// No exception is thrown, and member then gives empty strings.
nlohmann::json lenient(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// Each decode reports through length how many bytes to step over, so "né!" is 4 bytes but counts
// as 3.
std::size_t characters(std::string_view text) {
  std::size_t n = 0, length = 0;
  for (std::size_t i = 0; i < text.size(); i += length, ++n) (void)utf8::decode(text, i, length);
  return n;
}

// The 4000 characters are shared by all turns: two turns of 2500 and 1600 make 4100 and are
// refused. The id limits count bytes.
bool validAIHistoryInput(const std::vector<HistoryTurn>& turns) {
  if (turns.size() > 8) return false;
  std::size_t total = 0;
  for (const auto& t : turns) {
    if ((t.role != "user" && t.role != "assistant") || t.sourceIds.size() > 12 || t.proposalIds.size() > 8)
      return false;
    total += characters(t.text);
    if (total > 4000) return false;
    for (const auto& id : t.sourceIds)
      if (id.empty() || id.size() > 2048) return false;
    for (const auto& id : t.proposalIds)
      if (id.empty() || id.size() > 256) return false;
  }
  return true;
}

Result<PreparedHistory> prepareHistory(const std::vector<HistoryTurn>& turns, const std::vector<Source>& sources,
                                       ProposalReader* reader) {
  if (turns.size() > 8) return fail(requestInvalid());
  std::map<std::string, const Source*> byId;
  // The map points into sources, which must stay unchanged during the call. If an id occurs twice,
  // the first source is kept.
  for (const auto& s : sources) byId.emplace(s.id, &s);
  PreparedHistory out;
  std::set<std::string> taken;
  std::size_t total = 0;
  for (const auto& turn : turns) {
    if ((turn.role != "user" && turn.role != "assistant") || turn.sourceIds.size() > 12 ||
        turn.proposalIds.size() > 8)
      return fail(requestInvalid());
    std::string text = sanitizeAIText(turn.text, 4000);
    // Turns that are dropped further down still count towards the total.
    total += characters(text);
    if (total > 4000) return fail(requestInvalid());
    bool dropped = false;
    for (const auto& id : turn.sourceIds)
      if (!byId.contains(id)) dropped = true;
    for (const auto& pid : turn.proposalIds) {
      if (!reader) {
        dropped = true;
        break;
      }
      auto p = reader->proposal(pid);
      if (!p) {
        dropped = true;
        break;
      }
      auto source = byId.find(p->threadId);
      // A proposal is confirmed only if its conversation is among the sources as an email thread
      // of the same account, and it is still pending or approved.
      bool fits = source != byId.end() && source->second->kind == "email_thread" &&
                  source->second->accountId == p->accountId && (p->state == "pending" || p->state == "approved") &&
                  (p->kind == "task" || p->kind == "task_update" || p->kind == "task_complete" || p->kind == "followup");
      if (!fits) {
        dropped = true;
        break;
      }
      // A proposal named by several turns is described once. Testing for repeats before the limit
      // lets a repeat through when 12 are already held, while a thirteenth different one fails the
      // request.
      if (taken.contains(p->id)) continue;
      if (taken.size() >= 12) return fail(requestInvalid());
      ContextProposal record{p->id, p->kind, p->state, p->threadId, sanitizeAIText(p->title, 180), "", "", "", ""};
      auto payload = lenient(p->payload);
      if (p->kind == "task") {
        record.dueDate = member(payload, "dueDate");
        record.notes = sanitizeAIText(member(payload, "notes"), 1000);
      } else if (p->kind == "followup") {
        record.dueAt = member(payload, "dueAt");
      } else {
        std::string taskId = member(payload, "taskId");
        // The prefix gives the target the same form as the ids of task sources, so the two can be
        // matched.
        if (!taskId.empty()) record.targetTaskID = "task:" + taskId;
        record.dueDate = member(payload, "dueDate");
        record.notes = sanitizeAIText(member(payload, "notes"), 1000);
      }
      if (p->state == "approved" && p->kind != "followup") {
        // An approved task proposal is described by the task as it is now.
        std::string taskId = member(lenient(p->result), "id");
        auto taskSource = byId.find("task:" + taskId);
        auto task = taskId.empty() ? Result<std::optional<TaskView>>(std::nullopt) : reader->localTask(taskId);
        // The task must be a source of the same conversation and still be readable. Its current
        // values then replace those of the payload, so edits made after approval show.
        if (taskId.empty() || taskSource == byId.end() || taskSource->second->kind != "task" ||
            taskSource->second->threadId != p->threadId || !task || !*task) {
          dropped = true;
          continue;
        }
        record.targetTaskID = "task:" + (*task)->id;
        record.title = sanitizeAIText((*task)->title, 180);
        record.dueDate = (*task)->dueDate;
        record.notes = sanitizeAIText((*task)->notes, 1000);
      }
      taken.insert(p->id);
      out.proposals.push_back(std::move(record));
    }
    if (dropped || text.empty()) continue;
    out.turns.push_back({turn.role, std::move(text), turn.sourceIds, turn.proposalIds});
  }
  return out;
}

}  // namespace velmora::assistant
