// The one way into the tools: reads, prepare tools and, handed on unread, the direct writes.
#include "core/store/store.hpp"
#include "mcp/calendar_tools.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/tool_names.hpp"
#include "mcp/tool_reads.hpp"

namespace velmora {

namespace {

// Binds no member, which lets decodeTool judge the argument text of a tool that takes nothing.
struct noArguments {
  void describe(json::Fields&) {}
};

struct searchArguments {
  std::string query, accountId;
  // Stays 0 when the agent gives no limit, and reaches searchEmails unchanged.
  long long limit = 0;
  void describe(json::Fields& f) { f("query", query)("accountId", accountId)("limit", limit); }
};

struct getArguments {
  std::string threadId, messageId, accountId;
  void describe(json::Fields& f) { f("threadId", threadId)("messageId", messageId)("accountId", accountId); }
};

// Tools without arguments accept none, "{}", null or an object without members.
Status noArgumentsGiven(std::string_view arguments) {
  // Empty text is not valid JSON, so it has to be accepted before the decoder sees it. Other
  // spellings, such as null or braces with a space between them, are left to decodeTool.
  if (arguments.empty() || arguments == "{}") return {};
  noArguments none;
  return decodeTool(arguments, none);
}

// Encodes at most the first 100 entries in the order given, then lets boundedList build the
// answer: of 250 tasks, 100 are encoded.
template <class T>
json::Encoded firstHundred(const std::vector<T>& all) {
  std::vector<json::Encoded> items;
  for (std::size_t i = 0; i < all.size() && i < 100; ++i) items.push_back(json::encode(all[i]));
  return boundedList(items);
}

}  // namespace

Result<std::optional<json::Encoded>> mcpManager::callTool(const ToolContext& ctx, const std::string& name,
                                                          std::string_view arguments) {
  using Answer = Result<std::optional<json::Encoded>>;
  // Lifts a tool's result into the optional that callTool returns. Each success below goes through
  // it, so this function itself never gives the empty answer.
  auto pass = [](Result<json::Encoded> r) -> Answer {
    if (!r) return fail(r.error());
    return std::optional<json::Encoded>(std::move(*r));
  };
  // Tested before any other name, with the arguments still undecoded, so a write tool cannot fall
  // into a read branch.
  if (isWriteTool(name)) return pass(directWrite(ctx, name, arguments));

  if (name == "list_accounts") {
    if (auto s = noArgumentsGiven(arguments); !s) return fail(s.error());
    auto accounts = store().Accounts();
    if (!accounts) return fail(accounts.error());
    // Emptied before encoding, so the accounts reach the agent without their sync details.
    for (auto& a : *accounts) a.sync.reset();
    return pass(firstHundred(*accounts));
  }
  if (name == "list_tasks") {
    if (auto s = noArgumentsGiven(arguments); !s) return fail(s.error());
    auto tasks = store().Tasks();
    if (!tasks) return fail(tasks.error());
    return pass(firstHundred(*tasks));
  }
  if (name == "search_emails") {
    searchArguments a;
    if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
    return pass(searchEmails(store(), a.query, a.accountId, a.limit));
  }
  if (name == "get_email") {
    getArguments a;
    if (auto s = decodeTool(arguments, a); !s) return fail(s.error());
    return pass(safeEmail(store(), a.threadId, a.messageId, a.accountId));
  }
  // A calendar read added here also needs its own branch in calendarReadTool, which treats any
  // name it does not recognise as an availability check.
  if (name == "list_calendars" || name == "list_events" || name == "check_availability")
    return pass(calendarReadTool(*this, ctx, name, arguments));
  if (name == "prepare_task" || name == "prepare_draft" || name == "prepare_event")
    return pass(prepareTool(ctx, name, arguments));
  return fail(invalidRequest("unknown MCP tool"));
}

}  // namespace velmora
