#pragma once
// Builds the bounded context of one generation request: which threads, messages, tasks and
// events each mode reads, a byte budget for message bodies while reading, and the fit of the
// finished record to 12,000 bytes of JSON.
#include <stop_token>

#include "assistant/calendar_context.hpp"
#include "assistant/context_records.hpp"
#include "assistant/generate_records.hpp"
#include "assistant/proposal_port.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

struct BuiltContext {
  std::vector<Source> sources;
  ManagedContext context;
  bool unreadView = false;
};

struct ContextInputs {
  Store* store = nullptr;
  ProposalReader* proposals = nullptr;
  DayEvents* dayEvents = nullptr;  // without it a brief finds no calendar events
  bool demo = false;
  Instant now{};
};

// "unread" in the mailbox key, or an unread word in the instructions, of a request with a mail
// scope and mail search on.
bool isUnreadViewRequest(const GenerateRequest& request);

Result<BuiltContext> buildContext(const ContextInputs& in, const GenerateRequest& request, std::stop_token stop);

}  // namespace velmora::assistant
