// What the account says of a change the push gave up, per kind of change: what did not happen to
// which conversation, what the server said, where the conversation is now and what to do.
#include <gtest/gtest.h>

#include "sync/imap/errors.hpp"
#include "sync/mailsync/given_up.hpp"

using namespace velmora;
using namespace velmora::mailsync;

namespace {

// Whole texts are compared, so a wording change in givenUpText has to be repeated here. The kind
// and value of the change choose the opening words, and the error chooses the reason and the
// advice that follow.
TEST(GivenUpText, SaysWhatDidNotHappenToWhichConversationAndWhatToDo) {
  const Error serverBug = imap::refusal("UID STORE", "NO", "SERVERBUG", "Internal error occurred.");
  // On a move, this code turns the advice from trying later into creating the folder again, and
  // the server's words move into parentheses.
  const Error noFolder = imap::refusal("UID MOVE", "NO", "TRYCREATE", "Mailbox doesn't exist: Trash");
  // Made without imap::refusal, so there is no server answer to quote; the expected text also
  // leaves out where the conversation is.
  const Error storeOnly{"no server copy of the conversation's mail"};
  const ListedThread figures{"Quarterly figures", {"Inbox"}};
  // Three folders show how the list is joined, "Inbox, Lists and Work"; a single folder is named
  // alone.
  const ListedThread twoFolders{"Quarterly figures", {"Inbox", "Lists", "Work"}};
  // The server's own full stop is dropped inside the quotation marks, because the sentence sets
  // its own after them.
  const std::string refused = "the server refused it and said “[SERVERBUG] Internal error occurred”.";
  const std::string refusedAtEveryTry =
      "the server refused it at every try and said “[SERVERBUG] Internal error occurred”.";
  // Refused flag changes end this way, while refused moves name the folders the conversation stays
  // in.
  const std::string shows = " The conversation shows again what the server has.";
  const std::string later = " Try again later, or do it with your provider's webmail if the server keeps refusing.";
  struct Case {
    const char* what;
    Change change;
    ListedThread thread;
    Error why;
    // True gives "refused it at every try", false the plain "refused it".
    bool afterRetries;
    std::string text;
  };
  // For "seen" and "flagged" the value is "1" to set and "0" to remove; for "move" it is the
  // target, such as "archive".
  auto change = [](const char* kind, const char* value) {
    Change c;
    c.Kind = kind;
    c.Value = value;
    return c;
  };
  const Case cases[] = {
      {"marked read", change("seen", "1"), figures, serverBug, true,
       "“Quarterly figures” was not marked as read: " + refusedAtEveryTry + shows + later},
      {"marked unread", change("seen", "0"), figures, serverBug, true,
       "“Quarterly figures” was not marked as unread: " + refusedAtEveryTry + shows + later},
      {"starred", change("flagged", "1"), figures, serverBug, false,
       "“Quarterly figures” was not starred: " + refused + shows + later},
      {"star removed", change("flagged", "0"), figures, serverBug, false,
       "The star was not removed from “Quarterly figures”: " + refused + shows + later},
      {"archived", change("move", "archive"), twoFolders, serverBug, true,
       "“Quarterly figures” was not moved to the archive: " + refusedAtEveryTry +
           " The conversation stays in Inbox, Lists and Work, where the server keeps it." + later},
      {"moved back to the inbox", change("move", "inbox"), ListedThread{"Quarterly figures", {"Archive"}}, serverBug,
       false,
       "“Quarterly figures” was not moved to the inbox: " + refused +
           " The conversation stays in Archive, where the server keeps it." + later},
      {"moved to a folder gone from the server", change("move", "trash"), figures, noFolder, false,
       "“Quarterly figures” was not moved to the trash: the trash folder no longer exists on the server (the server "
       "said “[TRYCREATE] Mailbox doesn't exist: Trash”). The conversation stays in Inbox, where the server keeps it. "
       "Create the folder again (for example in your provider's webmail), then move the conversation again."},
      {"mail in no server folder, no subject", change("seen", "1"), ListedThread{"", {}}, storeOnly, false,
       "“(no subject)” was not marked as read: its mail is not in a folder on the server. Try again once the mail "
       "shows up on the server."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(givenUpText(c.change, c.thread, c.why, c.afterRetries), c.text) << c.what;
}

}  // namespace
