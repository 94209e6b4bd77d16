#pragma once
#include "core/events/events.hpp"
#include "core/http/router.hpp"
#include "core/routes/mail_changes.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/mail_queries.hpp"

namespace velmora {

class Store;

// Registers the event stream, health, account, sending, draft, attachment and mail
// routes, in the order of the route table. Everything passed must outlive the router.
void registerMailRoutes(http::Router& router, Store& store, MailSyncer& syncer, Events& hub, MailChanges& changes,
                        AttachmentOpener& opener, FileReader files);

}  // namespace velmora
