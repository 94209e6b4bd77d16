#pragma once
// The new-mail notice the sync engine raises and the event stream carries to the mail window.
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// A sign-in link found in a new message.
struct AuthLink {
  std::string url;
  std::string domain;
};

// A suggestion made for a new message: a task to create or a reply to write.
struct MailContextAction {
  std::string kind;
  std::string title;  // left out of the JSON when empty
};

struct NewMail {
  std::string accountId;
  std::string threadId;
  std::string from;
  std::string subject;
  std::string snippet;
  std::optional<AuthLink> authLink;
  std::optional<MailContextAction> contextAction;
};

// The JSON array of one notice, members in the order the mail window expects,
// with "<", ">" and "&" escaped as everywhere else in the interface.
std::string newMailJSON(const std::vector<NewMail>& list);

}  // namespace velmora
