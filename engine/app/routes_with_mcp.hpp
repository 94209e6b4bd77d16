#pragma once
// The engine's one request router: every route of every subsystem, in the order of the table.
// Assembled here, above every area, so that the core never needs to know the areas it serves.
#include <functional>
#include <string>
#include <vector>

#include "core/events/events.hpp"
#include "core/http/router.hpp"
#include "core/routes/google_sign_in.hpp"
#include "core/routes/mail_changes.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/routes/routes.hpp"
#include "core/store/mail_queries.hpp"

namespace velmora {

class Store;
class LinearImport;
namespace assistant {
class AssistantService;
}

// Services the route table uses that other parts of the engine provide. The mail changes and the
// attachment opener are required; the routes of any other service left empty are not registered
// unless `standIns` registers stand-ins for them.
struct RouteServices {
  MailChanges* changes = nullptr;
  AttachmentOpener* opener = nullptr;
  FileReader files;  // the attachment cache's reader, for inline images
  LinearImport* linear = nullptr;  // without it the Linear routes refuse with a server error
  GoogleSignIn* google = nullptr;  // the Google sign-in flows
  assistant::AssistantService* assistant = nullptr;
  // Registers the planner's routes.
  std::function<void(http::Router&)> plannerRoutes{};
  // Registers the agent access settings routes.
  std::function<void(http::Router&)> agentSettings{};
  // Test engines built without some services register routes that refuse in their place; `built`
  // lists the path prefixes that have real handlers.
  std::function<void(http::Router&, const std::vector<std::string>& built)> standIns{};
};

// Registers every route of the engine on `router`, in table order. The store, syncer, hub and
// services must outlive the router.
void routesWithMCP(http::Router& router, Store& store, MailSyncer& syncer, Events& hub, RouteServices services = {});
// The same on a new router.
http::Router routesWithMCP(Store& store, MailSyncer& syncer, Events& hub, RouteServices services = {});

}  // namespace velmora
