// Roles, display names and parents of listed folders, as a table of what servers send.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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

// Where the server marks its Drafts or Sent folder, a folder only named so is an ordinary one:
// drafts and sent mail go where the user's other mail apps look. Where nothing is marked, the
// name still counts; a marking of a folder the account does not keep (a \Noselect one) does not.
TEST(FolderRoles, AMarkedFolderTakesTheRoleFromOneOnlyNamedSo) {
  auto entry = [](std::string name, std::vector<std::string> attributes) {
    return imap::ListData{std::move(attributes), "/", name, name, true};
  };
  struct ListingCase {
    std::string name;
    std::vector<imap::ListData> listing;
    std::map<std::string, std::string> roles;  // path -> role ("" for none)
  };
  auto keeps = [](const imap::ListData& f) {
    return std::find(f.attributes.begin(), f.attributes.end(), "\\Noselect") == f.attributes.end();
  };
  const std::vector<ListingCase> cases = {
      {"marked beside named",
       {entry("Drafts", {}), entry("Entwürfe", {"\\Drafts"}), entry("Gesendete Objekte", {"\\Sent"}),
        entry("Sent", {}), entry("Trash", {})},
       {{"Drafts", ""}, {"Entwürfe", "drafts"}, {"Gesendete Objekte", "sent"}, {"Sent", ""}, {"Trash", "trash"}}},
      {"nothing marked", {entry("Drafts", {}), entry("Sent", {})}, {{"Drafts", "drafts"}, {"Sent", "sent"}}},
      {"marked folder not kept",
       {entry("Drafts", {}), entry("Old", {"\\Drafts", "\\Noselect"})},
       {{"Drafts", "drafts"}}},
      {"marked and named alike", {entry("Drafts", {"\\Drafts"}), entry("Sent", {})},
       {{"Drafts", "drafts"}, {"Sent", "sent"}}},
  };
  for (const auto& c : cases) {
    auto marked = markedRoles(c.listing, keeps);
    for (const auto& [path, role] : c.roles) {
      auto it = std::find_if(c.listing.begin(), c.listing.end(), [&](const auto& f) { return f.name == path; });
      ASSERT_NE(it, c.listing.end());
      EXPECT_EQ(mailboxRole(*it, kAtTheTop, marked).value_or(""), role) << c.name << ": " << path;
    }
  }
}

}  // namespace
