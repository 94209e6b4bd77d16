#include "sync/mailsync/suggestions.hpp"

#include "sync/newmail/auth_links.hpp"
#include "sync/newmail/mail_context_action.hpp"

namespace velmora::mailsync {

void addSuggestions(NewMail& notice, const parsedMessage& message) {
  notice.authLink = extractAuthActionLink(message.html);
  // A sign-in mail is about the link; a suggestion beside it would only distract.
  if (!notice.authLink) notice.contextAction = classifyMailContextAction(message);
}

}  // namespace velmora::mailsync
