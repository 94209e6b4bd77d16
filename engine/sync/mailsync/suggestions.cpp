#include "sync/mailsync/suggestions.hpp"

namespace velmora::mailsync {

void addSuggestions(NewMail&, const parsedMessage&) {
  // The sign-in link finder and the suggestion classifier are not part of the engine yet; until
  // they are, notices carry neither.
}

}  // namespace velmora::mailsync
