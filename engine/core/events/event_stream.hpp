#pragma once
#include "core/events/events.hpp"
#include "core/http/request.hpp"

namespace velmora {

// GET /events: a server-sent event stream fed by the hub. It ends only when the
// client goes away or the server closes; the request-read limits do not apply to it.
void serveEvents(Events& hub, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora
