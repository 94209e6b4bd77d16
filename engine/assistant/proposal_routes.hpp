#pragma once
// The proposal queue's routes: filing, listing, putting aside, dismissing and approving a
// proposal. Approval makes sure the user approves what was shown and, for the assistant's task
// suggestions, that the conversation has not moved on; then it carries the proposal out in the
// part of the engine that owns that work and records the outcome. Approving twice answers the
// first outcome.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/error.hpp"
#include "core/http/router.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/proposal_records.hpp"

namespace velmora {
class Store;
class planner;
}  // namespace velmora

namespace velmora::assistant {

struct ProposalRoutesConfig {
  Store* store = nullptr;
  velmora::planner* planner = nullptr;  // reads back an event whose creation answer was lost
  // Registers the planner's calendar routes; an approved event is created through them.
  std::function<void(http::Router&)> calendarRoutes;
  std::function<Result<std::string>(const Draft&)> saveDraft;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The id Google is asked to give the event of a proposal: the first 32 characters of the
// SHA-256 of the proposal id in base32 with the alphabet 0-9, a-v, so a retry asks for the same.
std::string proposalEventId(const std::string& proposalId);

class ProposalRoutes {
 public:
  explicit ProposalRoutes(ProposalRoutesConfig config) : config_(std::move(config)) {}

  void routes(http::Router& router);

  void add(http::ResponseWriter& w, http::Request& r);
  void list(http::ResponseWriter& w, http::Request& r);
  void defer(http::ResponseWriter& w, http::Request& r);
  void dismiss(http::ResponseWriter& w, http::Request& r);
  void approve(http::ResponseWriter& w, http::Request& r);

 private:
  // Creates the event of an approved proposal, or finds the one an earlier attempt created.
  Result<json::Encoded> createEvent(std::stop_token stop, const Proposal& p, bool sendInvitations);

  ProposalRoutesConfig config_;
  std::mutex mu_;  // serialises approval, deferral and dismissal; taken before the store's proposal lock
};

}  // namespace velmora::assistant
