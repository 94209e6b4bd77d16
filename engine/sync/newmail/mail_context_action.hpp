#pragma once
// New-mail suggestions: whether a new message asks the user to do something (a task) or asks a
// question (a reply), decided locally from its subject and new text by two fixed patterns.
#include <optional>

#include "core/events/new_mail.hpp"
#include "core/mime/parse_message.hpp"

namespace velmora {

// Pure: no store, no I/O. Automated mail and very long bodies get none.
std::optional<MailContextAction> classifyMailContextAction(const parsedMessage& message);

}  // namespace velmora
