// The sync job on the two ways servers lay out a user's folders: at the top with special-use
// attributes, or all below "INBOX." without them (with NAMESPACE saying so). Both without
// CONDSTORE and MOVE: roles, moves made with COPY and UIDPLUS, and flags set elsewhere in any
// folder.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

struct Layout {
  const char* name;
  imap::testing::DovecotOptions options;
  std::string prefix;     // before the name of each of the user's folders
  std::string delimiter;  // between the names of a path
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

Layout topLevel() {
  imap::testing::DovecotOptions options;
  options.capability =
      "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS LIST-EXTENDED ESEARCH "
      "SPECIAL-USE CHILDREN UNSELECT";
  options.draftsFolder = true;
  return {"TopLevel", options, "", "/"};
}

Layout belowInbox() { return {"BelowInbox", imap::testing::inboxPrefixLayout(), "INBOX.", "."}; }

class LayoutSync : public SyncTest, public ::testing::WithParamInterface<Layout> {
 protected:
  // The server path of one of the user's folders, given its names from the top.
  std::string path(const std::vector<std::string>& names) const {
    std::string out = GetParam().prefix;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? GetParam().delimiter : "") + names[i];
    return out;
  }
  std::string box(const std::string& serverPath) const { return std::string(kAccount) + "/" + serverPath; }
};

TEST_P(LayoutSync, TheUsersFoldersGetTheirRolesByNameOrAttribute) {
  startServer(GetParam().options);
  admin->create(path({"Archive"}));
  admin->create(path({"Lists"}));
  admin->create(path({"Lists", "Sent"}));
  startSync(shortTimers());
  std::vector<std::string> expected = {path({"Archive"}) + "=archive", path({"Drafts"}) + "=drafts", "INBOX=inbox",
                                       path({"Lists"}) + "=", path({"Lists", "Sent"}) + "=", path({"Sent"}) + "=sent",
                                       path({"Trash"}) + "=trash"};
  auto got = column("SELECT path || '=' || COALESCE(role, '') FROM mailboxes WHERE account_id = '" +
                    std::string(kAccount) + "' AND path IS NOT NULL");
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_P(LayoutSync, ArchivedAndTrashedConversationsEndInTheirFolderAlone) {
  startServer(GetParam().options);
  admin->create(path({"Archive"}));
  std::uint32_t kept = admin->append("INBOX", message("keep@x", "Keep"));
  admin->append("INBOX", message("archive@x", "Archive me"));
  admin->append("INBOX", message("trash@x", "Trash me"));
  startSync(shortTimers());
  ASSERT_TRUE(dir.store->Move(threadOf("archive@x"), "archive"));
  ASSERT_TRUE(dir.store->Move(threadOf("trash@x"), "trash"));
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_EQ(admin->uids("INBOX"), std::vector<std::uint32_t>{kept});
  EXPECT_EQ(admin->uids(path({"Archive"})).size(), 1u);
  EXPECT_EQ(admin->uids(path({"Trash"})).size(), 1u);
  EXPECT_EQ(column("SELECT mailbox_id FROM message_locations WHERE message_id = '" + box("archive@x") + "'"),
            std::vector<std::string>{box(path({"Archive"}))});
  EXPECT_EQ(column("SELECT mailbox_id FROM message_locations WHERE message_id = '" + box("trash@x") + "'"),
            std::vector<std::string>{box(path({"Trash"}))});
}

// A star or a read mark changed by another client leaves a folder's status as it was on a
// server without CONDSTORE. The folders beside the INBOX take turns at being asked, so each
// change arrives within a few passes, also from the folder that comes last in path order.
TEST_P(LayoutSync, StarsAndReadMarksSetElsewhereArriveFromEveryFolder) {
  startServer(GetParam().options);
  const std::vector<std::string> folders = {"Archive", "Lists", "Projects", "Receipts", "Travel", "Zeta"};
  for (const auto& name : folders) {
    admin->create(path({name}));
    admin->append(path({name}), message(name + "@x", name));
  }
  std::string last = path({folders.back()});
  std::uint32_t unread = admin->append(last, message("unread@x", "Unread"));
  std::uint32_t read = admin->append(last, message("read@x", "Read"), {"\\Seen"});
  startSync(shortTimers());
  // Each wait sees at least one pass that began after the change; every pass asks four folders.
  auto passesForEveryFolder = [&] {
    for (std::size_t asked = 0; asked < folders.size(); asked += 4) syncNow();
  };
  struct Step {
    std::vector<std::tuple<std::string, std::uint32_t, const char*, const char*>> stores;  // folder, uid, action, flag
    bool unreadUnread, unreadStarred, readUnread, archiveStarred;
  };
  std::uint32_t archived = admin->uids(path({"Archive"})).front();
  const Step steps[] = {
      {{{last, unread, "+FLAGS", "\\Flagged"}}, true, true, false, false},
      {{{last, unread, "+FLAGS", "\\Seen"}, {last, read, "-FLAGS", "\\Seen"}}, false, true, true, false},
      {{{last, unread, "-FLAGS", "\\Flagged"}, {path({"Archive"}), archived, "+FLAGS", "\\Flagged"}}, false, false,
       true, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("step {}", i + 1));
    for (const auto& [folder, uid, action, flag] : steps[i].stores) admin->store(folder, uid, action, flag);
    passesForEveryFolder();
    EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + threadOf("unread@x") + "'"), steps[i].unreadUnread);
    EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + threadOf("unread@x") + "'"), steps[i].unreadStarred);
    EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + threadOf("read@x") + "'"), steps[i].readUnread);
    EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + threadOf("Archive@x") + "'"), steps[i].archiveStarred);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LayoutSync, ::testing::Values(topLevel(), belowInbox()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
