// Where a conversation ends after one move or two back to back, from every place it can start:
// the newest move wins, on the server and in the store, after the push and a pass. Real Dovecot,
// with MOVE and without it (copy and expunge); the moves are made as the move route makes them.
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

const char* kFolders[] = {"INBOX", "Archive", "Trash"};

std::string folderOf(const std::string& destination) {
  return destination == "inbox" ? "INBOX" : destination == "archive" ? "Archive" : "Trash";
}

struct Start {
  const char* name;
  std::vector<const char*> folders;  // one message of the conversation in each
};

const Start kStarts[] = {
    {"Inbox", {"INBOX"}}, {"Archive", {"Archive"}}, {"Trash", {"Trash"}}, {"InboxAndArchive", {"INBOX", "Archive"}}};

// When the second move is made: before the push read the first (which it then replaces), or
// after the server took the first.
enum class Timing { backToBack, afterThePush };

struct Case {
  std::string name;
  const Start* start;
  std::vector<std::string> moves;
  Timing timing;
  std::vector<std::string> ids;  // Message-IDs, one per starting folder
  std::string thread;
};

std::vector<Case> allCases() {
  const char* destinations[] = {"inbox", "archive", "trash"};
  std::vector<Case> out;
  for (const auto& start : kStarts) {
    for (const char* only : destinations)
      out.push_back({fmt::format("{}-{}", start.name, only), &start, {only}, Timing::backToBack, {}, {}});
    for (const char* first : destinations)
      for (const char* second : destinations)
        for (Timing timing : {Timing::backToBack, Timing::afterThePush})
          out.push_back({fmt::format("{}-{}-then-{}{}", start.name, first, second,
                                     timing == Timing::backToBack ? "" : "-after-the-push"),
                         &start,
                         {first, second},
                         timing,
                         {},
                         {}});
  }
  return out;
}

class MoveTable : public SyncTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Message-ID -> the folders on the server that hold it.
  std::map<std::string, std::set<std::string>> serverFolders() {
    std::map<std::string, std::set<std::string>> out;
    for (const char* folder : kFolders) {
      admin->select(folder);
      auto fetched = admin->client().uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
      if (!fetched) continue;  // an empty folder
      for (const auto& m : *fetched) {
        std::string header = m.sections.empty() ? "" : m.sections.front().bytes;
        auto open = header.find('<'), close = header.find('>');
        if (open != std::string::npos && close != std::string::npos)
          out[header.substr(open + 1, close - open - 1)].insert(folder);
      }
    }
    return out;
  }

  std::set<std::string> listings(const std::string& thread) {
    auto rows = column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread + "'");
    return {rows.begin(), rows.end()};
  }

  std::set<std::string> storedFolders(const std::string& id) {
    auto rows = column(fmt::format("SELECT mailbox_id FROM message_locations WHERE message_id = '{}'", box(id)));
    return {rows.begin(), rows.end()};
  }

  void moveAndWake(const Case& c, const std::string& destination) {
    ASSERT_TRUE(dir.store->Move(c.thread, destination)) << c.name;
    syncer->Wake(kAccount);
  }

  void waitForThePush() {
    waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the queue to be pushed");
  }
};

TEST_P(MoveTable, TheNewestMoveWinsFromEveryStartingPlace) {
  startServer(GetParam());
  if (HasFatalFailure()) return;
  admin->create("Archive");
  admin->create("Trash");
  auto cases = allCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    for (std::size_t k = 0; k < c.start->folders.size(); ++k) {
      c.ids.push_back(fmt::format("c{}.{}@x", i, k));
      std::string refs = k == 0 ? "" : fmt::format("References: <{}>\r\n", c.ids.front());
      admin->append(c.start->folders[k], message(c.ids.back(), c.name, "Bob <bob@example.com>", refs));
    }
  }
  startSync(shortTimers());
  if (HasFatalFailure()) return;
  for (auto& c : cases) {
    c.thread = threadOf(c.ids.front());
    ASSERT_FALSE(c.thread.empty()) << c.name;
    for (const auto& id : c.ids) ASSERT_EQ(threadOf(id), c.thread) << c.name << ": its messages are one conversation";
  }

  {
    // Both moves of a back-to-back case are made before the push looks at the queue.
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    for (const auto& c : cases) {
      moveAndWake(c, c.moves.front());
      if (c.moves.size() == 2 && c.timing == Timing::backToBack) moveAndWake(c, c.moves.back());
    }
  }
  waitForThePush();
  for (const auto& c : cases)
    if (c.moves.size() == 2 && c.timing == Timing::afterThePush) moveAndWake(c, c.moves.back());
  waitForThePush();
  syncNow();

  auto onServer = serverFolders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = folderOf(c.moves.back());
    EXPECT_EQ(listings(c.thread), std::set<std::string>{box(folder)}) << "listed";
    for (const auto& id : c.ids) {
      EXPECT_EQ(onServer[id], std::set<std::string>{folder}) << id << " on the server";
      EXPECT_EQ(storedFolders(id), std::set<std::string>{box(folder)}) << id << " stored locations";
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, MoveTable, ::testing::Values("", kWithoutMove),
                         [](const auto& info) { return std::string(*info.param ? "CopyAndExpunge" : "Move"); });

}  // namespace
