// Roles, display names and parents of listed folders, as a table of what servers send.
#include <gtest/gtest.h>

#include "sync/mailsync/folder_roles.hpp"

using namespace velmora;
using namespace velmora::mailsync;

namespace {

// What a server that keeps folders at the top answers to NAMESPACE.
const std::vector<imap::NamespaceEntry> kAtTheTop = {{"", "/"}};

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
      {"drafts", "/", {"\\sent"}, "sent", "drafts", ""},  // attributes compare without case
      {"Papierkorb", "/", {"\\TRASH"}, "trash", "Papierkorb", ""},
      {"[Gmail]/Alle", "/", {"\\all"}, "archive", "Alle", "[Gmail]"},
  };
  for (const auto& c : cases) {
    imap::ListData d;
    d.name = c.name;
    d.delimiter = c.delimiter;
    d.attributes = c.attributes;
    EXPECT_EQ(mailboxRole(d, kAtTheTop).value_or(""), c.role) << c.name;
    EXPECT_EQ(folderName(d), c.display) << c.name;
    EXPECT_EQ(parentPath(d), c.parent) << c.name;
  }
}

// Servers that keep every folder below "INBOX." list Sent and Trash there, mostly without
// special-use attributes: a folder directly below a personal prefix is known by its name as a
// top-level one is, and only there.
TEST(FolderRoles, NamesDirectlyBelowAPersonalPrefix) {
  struct PrefixCase {
    std::vector<imap::NamespaceEntry> personal;
    std::string name;
    std::string delimiter;
    std::vector<std::string> attributes;
    std::string role;  // "" for none
  };
  const std::vector<imap::NamespaceEntry> inboxDot = {{"INBOX.", "."}};
  const std::vector<PrefixCase> cases = {
      {inboxDot, "INBOX", ".", {}, "inbox"},
      {inboxDot, "INBOX.Archive", ".", {"\\HasNoChildren"}, "archive"},
      {inboxDot, "INBOX.Trash", ".", {}, "trash"},
      {inboxDot, "INBOX.Sent", ".", {}, "sent"},
      {inboxDot, "INBOX.Drafts", ".", {}, "drafts"},
      {inboxDot, "INBOX.Sent Items", ".", {}, "sent"},
      {inboxDot, "Inbox.Junk", ".", {}, "spam"},                  // the INBOX in any case
      {inboxDot, "INBOX.Lists.Trash", ".", {}, ""},               // one level down: no role
      {inboxDot, "INBOX.Papierkorb", ".", {"\\Trash"}, "trash"},  // an attribute still wins
      {inboxDot, "INBOX.Trash", ".", {"\\Sent"}, "sent"},
      {inboxDot, "INBOXTrash", ".", {}, ""},
      {inboxDot, "Trash", ".", {}, "trash"},                      // the top still counts
      {{{"INBOX", "."}}, "INBOX.Sent", ".", {}, "sent"},          // a prefix without its delimiter
      {{{"Mail/", "/"}}, "Mail/Sent", "/", {}, "sent"},
      {{{"Mail/", "/"}}, "INBOX/Sent", "/", {}, ""},              // the INBOX only when nothing is named
      {kAtTheTop, "INBOX/Trash", "/", {}, ""},  // folders kept at the top: one below the INBOX is the user's own
      {{}, "INBOX.Trash", ".", {}, "trash"},                      // no NAMESPACE: the INBOX holds the folders
      {{}, "INBOX/Archive", "/", {}, "archive"},
      {{}, "INBOX.Lists.Sent", ".", {}, ""},
      {{}, "Work/Sent", "/", {}, ""},
  };
  for (const auto& c : cases) {
    imap::ListData d;
    d.name = c.name;
    d.delimiter = c.delimiter;
    d.attributes = c.attributes;
    std::string spaces;
    for (const auto& e : c.personal) spaces += "\"" + e.prefix + "\" ";
    EXPECT_EQ(mailboxRole(d, c.personal).value_or(""), c.role) << c.name << " under " << spaces;
  }
}

}  // namespace
