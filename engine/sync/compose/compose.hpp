#pragma once
// Turning what the user (or the assistant) wrote into a complete message with its envelope:
// the account's From, the To and Cc lists read strictly, an encoded subject, Date and
// Message-ID, reply references within a thread, and a forwarded message's attachments from
// the attachment cache. Nothing is stored or sent here; a failure leaves no trace.
#include <chrono>

#include "core/base/error.hpp"
#include "core/routes/mail_syncer.hpp"
#include "sync/compose/outgoing.hpp"

namespace velmora {

class Store;

// `draftMode` is true when saving a draft, which may have no recipients yet.
Result<Outgoing> Compose(Store& store, std::chrono::system_clock::time_point now, bool draftMode, const Draft& draft);

}  // namespace velmora
