#pragma once
// The engine's route table: every route of every subsystem, in a fixed order. The table itself is
// assembled at start-up (app/routes_with_mcp.hpp); the core only knows its list.
#include <string>
#include <vector>

#include "core/routes/mail_syncer.hpp"

namespace velmora {

// One route as registered: method and path pattern.
struct RouteEntry {
  std::string method;
  std::string pattern;
};
// Every route of the table, in registration order.
const std::vector<RouteEntry>& routeTable();

// Wakes the sync loop a change concerns after a successful write: the text before
// the first "/" is the account id, "all" wakes every loop. A failed write wakes nothing.
Status wakeAfter(MailSyncer& syncer, const std::string& id, Status written);

}  // namespace velmora
