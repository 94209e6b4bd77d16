#pragma once
// The store's own implementations of what the mail routes need besides reading.
#include <memory>

#include "app/routes_with_mcp.hpp"
#include "core/attachments/open_attachment.hpp"
#include "core/store/store.hpp"

namespace velmora {

// Opens an attachment into the downloads folder with the start-up's hooks (marking, reveal).
class StoreAttachmentOpener : public AttachmentOpener {
 public:
  StoreAttachmentOpener(Store& store, OpenHooks hooks) : store_(store), hooks_(std::move(hooks)) {}
  Result<std::string> open(const std::string& messageId, long long index) override;

 private:
  Store& store_;
  OpenHooks hooks_;
};

// Everything the route table needs from the store, owned in one place for the process's life.
struct StoreRouteServices {
  explicit StoreRouteServices(Store& store, OpenHooks hooks);
  RouteServices services();

  Store& store;
  StoreMailChanges<Store> changes;
  StoreAttachmentOpener opener;
};

}  // namespace velmora
