#pragma once
// The assistant's actions: which accounts it may act on, the calendar lookups of a chat, the
// preparation of the model's actions against the user's own words, their execution with one
// receipt per request id and one record per action, and confirmation, dismissal and undo. Every
// claim is one conditional statement on the store's writer, so nothing runs twice.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "assistant/action_records.hpp"
#include "assistant/generate_records.hpp"
#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/keys/keychain.hpp"

namespace velmora {
class Store;
class planner;
}  // namespace velmora

namespace velmora::assistant {

class SettingsStore;

// What actions reach outside themselves; the service fills it from its configuration.
struct ActionPorts {
  Store* store = nullptr;
  SettingsStore* settings = nullptr;
  std::shared_ptr<Keychain> keychain;
  planner* plan = nullptr;  // the assistant's own planner; calendar kinds fail without it
  bool demo = false;
  std::function<void(const std::string& accountId)> wake;
  std::function<Result<std::string>(const Draft&)> saveDraft;
  std::function<Status(const Draft&)> send;
  std::function<Status(std::stop_token, const std::string& accountId, const std::string& threadId,
                       const std::string& folder, bool move)>
      fileThread;
  std::function<void()> changed;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The outcome of the read-all fast path: whether it took the request, and its answer or error.
struct UnreadOutcome {
  bool handled = false;
  std::optional<Error> error;
  json::Encoded answer;
};

class Actions {
 public:
  explicit Actions(ActionPorts ports) : p_(std::move(ports)) {}

  // ---- accounts and lookups ----
  Result<std::vector<ActionAccount>> actionAccounts(const GenerateRequest& request);
  // Adds the events of one `find_events` lookup and its record to the request's context.
  Status findActionEvents(std::stop_token stop, ManagedRequest& managed, const AssistantAction& action,
                          const GenerateRequest& request);
  // Adds the free/busy result of one `check_availability` lookup and its record.
  Status checkActionAvailability(std::stop_token stop, ManagedRequest& managed, const AssistantAction& action,
                                 const GenerateRequest& request);

  // ---- preparation ----
  // The model's actions checked, in order; the first failure fails them all.
  Result<std::vector<PreparedAction>> prepareActions(std::stop_token stop, const std::vector<json::Raw>& actions,
                                                     const GenerateRequest& request, const ManagedContext& sent);
  // The re-read event an update or deletion targets, its calendar id set.
  Result<calendarEvent> actionEvent(std::stop_token stop, const AssistantAction& action, const ManagedContext& sent);

  // ---- execution and receipts ----
  // The stored answer of an earlier request with this id, brought up to date; nothing when the
  // id was never claimed.
  Result<std::optional<std::string>> replayActionRequest(const GenerateRequest& request);
  Result<std::vector<ActionResult>> runActions(std::stop_token stop, std::vector<PreparedAction>& actions,
                                               const GenerateRequest& request);
  // Never fails: failures are results.
  ActionResult executeAction(std::stop_token stop, PreparedAction& action);
  bool canUndoZORVIFiling(const PreparedAction& action);
  // Stores the answer as the receipt's response; `sentence` is the error when that fails. The
  // write is not cancelled with the request.
  Status saveResponse(const std::string& requestId, const std::string& answer, const char* sentence);

  // ---- the unread view ----
  UnreadOutcome markVisibleUnread(std::stop_token stop, const GenerateRequest& request);
  Status validateBulkReadTargets(const std::vector<AssistantAction>& actions, const GenerateRequest& request);
  std::string unreadReadback(const std::vector<ActionResult>& results, std::string summary,
                             const GenerateRequest& request);

  // ---- routes: GET /ai/actions, POST /ai/actions/{id}/confirm, POST /ai/actions/{id}/undo,
  // DELETE /ai/actions/{id} ----
  void routes(http::Router& router);
  void actionHistory(http::ResponseWriter& w, http::Request& r);
  void confirmAction(http::ResponseWriter& w, http::Request& r);
  void undoAction(http::ResponseWriter& w, http::Request& r);
  void dismissAction(http::ResponseWriter& w, http::Request& r);

  const ActionPorts& ports() const { return p_; }

 private:
  // The settings read with the assistant on, and the engine able to act (syncer, not demo).
  bool mayAct();
  bool assistantOn();
  Status prepareOne(std::stop_token stop, const AssistantAction& action, const GenerateRequest& request,
                    const ManagedContext& sent, PreparedAction& out);
  Status prepareMail(const AssistantAction& action, const GenerateRequest& request, const ManagedContext& sent,
                     PreparedAction& out);
  Status prepareDraft(const AssistantAction& action, const GenerateRequest& request, const ManagedContext& sent,
                      PreparedAction& out);
  Status prepareFollowUp(const AssistantAction& action, const ManagedContext& sent, PreparedAction& out);
  Status prepareCreateEvent(std::stop_token stop, const AssistantAction& action, const GenerateRequest& request,
                            const ManagedContext& sent, PreparedAction& out);
  Status prepareEventChange(std::stop_token stop, const AssistantAction& action, const GenerateRequest& request,
                            const ManagedContext& sent, PreparedAction& out);
  ActionResult executeKind(std::stop_token stop, PreparedAction& action);
  void notifyChanged() {
    if (p_.changed) p_.changed();
  }

  ActionPorts p_;
};

// lower-case hexadecimal SHA-256 of the JSON encoding of the decoded request.
std::string aiRequestHash(const GenerateRequest& request);
// The first 16 bytes, as hexadecimal, of SHA-256("zorvi:<request id>:<position>").
std::string actionId(const std::string& requestId, std::size_t position);
// The scope check of the unread view: a mail scope of the visible mail view, within the request's
// accounts and naming a stored account (or "all").
Status validateZORVIMailScope(Store& store, const GenerateRequest& request);
// The number named in an unread-count phrase ("the four unread emails"), or -1.
int expectedZORVIUnreadCount(std::string_view text);
// The one-line summary of action results.
std::string summarizeZORVIActions(const std::vector<ActionResult>& results);

}  // namespace velmora::assistant
