/*
 * Connects the store to the route table's change, attachment and file services.
 */
#include "app/store_services.hpp"

#include "core/attachments/downloads.hpp"

namespace velmora {

Result<std::string> StoreAttachmentOpener::open(const std::string& messageId, long long index) {
  return openAttachment(store_, messageId, index, hooks_, downloadsFolder());
}

StoreRouteServices::StoreRouteServices(Store& s, OpenHooks hooks)
    : store(s), changes(s), opener(s, std::move(hooks)) {}

RouteServices StoreRouteServices::services() {
  Store* s = &store;
  // Filled by position: changes, opener, files. The pointers lead into this object, which must
  // outlive the routes.
  return RouteServices{&changes, &opener, [s](const std::string& name) { return s->File(name); }};
}

}  // namespace velmora
