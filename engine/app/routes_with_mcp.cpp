#include "app/routes_with_mcp.hpp"

#include "assistant/assistant_service.hpp"
#include "core/routes/mail_routes.hpp"
#include "planner/followups/followup_routes.hpp"
#include "planner/linear/linear_routes.hpp"
#include "planner/tasks/task_routes.hpp"

namespace velmora {

void routesWithMCP(http::Router& router, Store& store, MailSyncer& syncer, Events& hub, RouteServices services) {
  // Registered first: of two routes alike, the first one registered answers.
  if (services.assistant) services.assistant->routes(router);
  std::vector<std::string> built;
  if (services.google) built.push_back("/oauth/google");
  if (services.plannerRoutes) built.push_back("/calendar");
  if (services.agentSettings) built.push_back("/mcp/");
  if (services.assistant) {
    built.push_back("/assistant/proposals");
    built.push_back("/ai/task-");
    built.push_back("/ai/actions");
  }
  if (services.standIns) services.standIns(router, built);
  if (services.google) registerGoogleRoutes(router, *services.google);
  if (services.agentSettings) services.agentSettings(router);
  taskRoutes(router, store);
  followUpRoutes(router, store);
  if (services.plannerRoutes) services.plannerRoutes(router);
  linearRoutes(router, services.linear);
  // changes and opener are dereferenced without a check, so both must be set by the caller.
  registerMailRoutes(router, store, syncer, hub, *services.changes, *services.opener, std::move(services.files));
}

http::Router routesWithMCP(Store& store, MailSyncer& syncer, Events& hub, RouteServices services) {
  http::Router router;
  routesWithMCP(router, store, syncer, hub, std::move(services));
  return router;
}

}  // namespace velmora
