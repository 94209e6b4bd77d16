#pragma once
// What a new-mail notice offers besides the message itself: a checked sign-in link, or else a
// task or reply suggestion.
#include "core/events/new_mail.hpp"
#include "core/mime/parse_message.hpp"

namespace velmora::mailsync {

void addSuggestions(NewMail& notice, const parsedMessage& message);

}  // namespace velmora::mailsync
