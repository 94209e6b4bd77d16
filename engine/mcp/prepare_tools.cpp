// The prepare tools: each files a proposal for the user's review and changes nothing else.
#include "core/store/store.hpp"
#include "mcp/calendar_tools.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/tool_reads.hpp"
#include "sync/compose/compose.hpp"

namespace velmora {

namespace {

// A stopped or late call must not file: its caller has given up and would file again.
Error callEnded() { return Error{"the tool call ended before its proposal was filed"}; }

}  // namespace

Result<json::Encoded> mcpManager::prepareTool(const ToolContext& ctx, const std::string& name,
                                              std::string_view arguments) {
  proposalInput input;
  input.source = std::string(kProposalSourceAgent);
  if (name == "prepare_task") {
    taskInput task;
    if (auto s = decodeTool(arguments, task); !s) return fail(s.error());
    input.kind = "task";
    input.title = task.title;
    input.threadId = task.threadId;
    input.payload.text = json::encode(task).text;
  } else if (name == "prepare_draft") {
    Draft draft;
    if (auto s = decodeTool(arguments, draft); !s) return fail(s.error());
    if (auto trial = Compose(store(), now(), true, draft); !trial) return fail(trial.error());
    input.kind = "draft";
    input.title = utf8SafePrefix("Draft: " + draft.subject, 500);
    input.accountId = draft.accountId;
    input.threadId = draft.threadId;
    input.payload.text = json::encode(draft).text;
  } else {
    auto payload = prepareEventPayload(*this, ctx, arguments, input.accountId, input.title);
    if (!payload) return fail(payload.error());
    input.kind = "event";
    input.payload.text = std::move(payload->text);
  }
  if (ctx.ended()) return fail(callEnded());
  auto filed = store().addProposal(std::move(input), now());
  if (!filed) return fail(filed.error());
  notifyWrite();
  return json::encode(*filed);
}

}  // namespace velmora
