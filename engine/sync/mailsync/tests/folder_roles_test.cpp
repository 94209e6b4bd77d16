// Roles, display names and parents of listed folders, as a table of what servers send.
#include <gtest/gtest.h>

#include "sync/mailsync/folder_roles.hpp"

using namespace velmora;
using namespace velmora::mailsync;

namespace {

struct Case {
  std::string name;
  std::string delimiter;
  std::vector<std::string> attributes;
  std::string role;  // "" for none
  std::string display;
  std::string parent;
};

TEST(FolderRoles, Table) {
  const std::vector<Case> cases = {
      {"INBOX", "/", {}, "inbox", "Inbox", ""},
      {"inbox", "/", {}, "inbox", "Inbox", ""},
      {"INBOX", "/", {"\\Archive"}, "archive", "Inbox", ""},  // an attribute wins over the name
      {"Sent Items", "/", {}, "sent", "Sent Items", ""},
      {"Work/Sent Items", "/", {}, "", "Sent Items", "Work"},  // names only count at the top
      {"Mail/Sent", ".", {"\\Sent"}, "sent", "Mail/Sent", ""},
      {"Papierkorb", "/", {"\\Trash"}, "trash", "Papierkorb", ""},
      {"[Gmail]/All Mail", "/", {"\\HasNoChildren", "\\All"}, "archive", "All Mail", "[Gmail]"},
      {"Spam", "/", {}, "spam", "Spam", ""},
      {"Junk E-mail", "/", {}, "spam", "Junk E-mail", ""},
      {"Deleted Messages", "/", {}, "trash", "Deleted Messages", ""},
      {"Archives", "/", {}, "archive", "Archives", ""},
      {"x", "/", {"\\Junk", "\\Sent"}, "sent", "x", ""},  // a later attribute wins
      {"Lists.Rust", ".", {}, "", "Rust", "Lists"},
      {"Flat", "", {}, "", "Flat", ""},
      {"/Rooted", "/", {}, "", "Rooted", ""},
      {"drafts", "/", {"\\sent"}, "drafts", "drafts", ""},  // attributes compare exactly
  };
  for (const auto& c : cases) {
    imap::ListData d;
    d.name = c.name;
    d.delimiter = c.delimiter;
    d.attributes = c.attributes;
    EXPECT_EQ(mailboxRole(d).value_or(""), c.role) << c.name;
    EXPECT_EQ(folderName(d), c.display) << c.name;
    EXPECT_EQ(parentPath(d), c.parent) << c.name;
  }
}

}  // namespace
