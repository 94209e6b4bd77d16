#include "core/routes/mail_routes.hpp"
#include "core/routes/pending_routes.hpp"
#include "core/routes/routes.hpp"

namespace velmora {

void routesWithMCP(http::Router& router, Store& store, MailSyncer& syncer, Events& hub, RouteServices services) {
  // The stand-ins live as long as the process, like the router that refers to them.
  static UnavailableMailChanges noChanges;
  static UnavailableAttachmentOpener noOpener;
  // The planner's routes come first: of two routes for one method and pattern the first
  // registered serves, so a placeholder never shadows a route that is built.
  if (services.plannerRoutes) services.plannerRoutes(router);
  registerPendingRoutes(router);
  registerMailRoutes(router, store, syncer, hub, services.changes ? *services.changes : noChanges,
                     services.opener ? *services.opener : noOpener, std::move(services.files));
}

http::Router routesWithMCP(Store& store, MailSyncer& syncer, Events& hub, RouteServices services) {
  http::Router router;
  routesWithMCP(router, store, syncer, hub, std::move(services));
  return router;
}

}  // namespace velmora
