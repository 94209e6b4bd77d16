#pragma once
// Serves the packaged pages on the custom scheme: the request path resolved with its fallbacks,
// the file decompressed, answered with its content type, the no-cache headers and, for a page
// document, the content security policy with that document's inline-script hashes.
#include <webkit2/webkit2.h>

#include "bundle/app_context.hpp"

namespace velmora::desktop {

// Registers the scheme on `context` and marks it secure and allowed to make CORS requests.
void registerPageScheme(WebKitWebContext* context, const AppContext& app);

}  // namespace velmora::desktop
