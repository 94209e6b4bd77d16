// The push sends queued changes in groups: flag changes of the same flag and value share one
// STORE per folder, moves to one destination share one MOVE per source folder. Against a
// scripted server that writes down every command: the groups, their UID sets and their order,
// and a refused group falling back to one change at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "core/store/tests/mail_store_fixture.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/sync_context.hpp"
#include "scripted_link.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::mailtest;
using namespace std::chrono_literals;
using velmora::net::testing::Peer;
using velmora::net::testing::ScriptedServer;

namespace {

// An IMAP server that takes every command, answers STORE with the flags of each UID and MOVE
// with COPYUID (destination UIDs from 100 on), and refuses any STORE or MOVE whose set holds
// the UID it was told to refuse. It writes down each command without its tag.
class RecordingServer {
 public:
  explicit RecordingServer(std::uint32_t refuse = 0)
      : refuse_(refuse), server_([this](Peer& p) { serve(p); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  void serve(Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready\r\n");
    std::uint32_t nextDest = 100;
    static const std::regex storeOrMove(R"(UID (STORE|MOVE) ([0-9:,]+) (.*))");
    while (auto line = p.readLine()) {
      auto sp = line->find(' ');
      std::string tag = line->substr(0, sp), cmd = sp == std::string::npos ? "" : line->substr(sp + 1);
      {
        std::lock_guard lock(mu_);
        commands_.push_back(cmd);
      }
      std::smatch m;
      if (cmd == "LOGOUT") {
        p.send("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      }
      if (cmd.starts_with("SELECT")) {
        p.send("* 10 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n");
        continue;
      }
      if (!std::regex_match(cmd, m, storeOrMove)) {
        p.send(tag + " OK done\r\n");
        continue;
      }
      auto set = imap::parseUidSet(m[2].str());
      auto uids = set ? set->list(100000) : Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
      if (std::find(uids->begin(), uids->end(), refuse_) != uids->end()) {
        p.send(tag + " NO [CANNOT] not this one\r\n");
        continue;
      }
      std::string answer;
      if (m[1] == "STORE") {
        std::string flags = m[3].str().find("\\Seen") != std::string::npos ? "\\Seen" : "\\Flagged";
        for (auto uid : *uids) answer += fmt::format("* {} FETCH (UID {} FLAGS ({}))\r\n", uid, uid, flags);
      } else {
        std::vector<std::uint32_t> dest;
        for (std::size_t i = 0; i < uids->size(); ++i) dest.push_back(nextDest++);
        answer += fmt::format("* OK [COPYUID 7 {} {}] moved\r\n", imap::formatUidSet(*uids), imap::formatUidSet(dest));
      }
      p.send(answer + tag + " OK done\r\n");
    }
  }

  std::uint32_t refuse_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  ScriptedServer server_;
};

class PushGroupingTest : public MailStoreTest {
 protected:
  // One thread per Message-ID, its one message at (folder, UID), unread and unflagged.
  std::string thread(const std::string& id, const std::string& folder, std::uint32_t uid) {
    return add(incoming({.id = id}, kAcc, box(kAcc, folder), uid)).threadId;
  }

  // Runs the push of the account's queue against the server and gives the commands it sent,
  // between the greeting and the logout.
  std::vector<std::string> push(RecordingServer& server) {
    auto linked = velmora::testing::scriptedLink(server.port());
    if (!linked) return {};
    imap::Link& link = *linked;
    mailsync::JobMemory memory;
    mailsync::SyncContext ctx{*store, kAcc, kMe, link.client(), link, {}, memory, {}};
    auto pushed = mailsync::flushLocked(ctx);
    EXPECT_TRUE(pushed) << pushed.error().text();
    (void)link.end({});
    auto sent = server.commands();
    if (!sent.empty() && sent.back() == "LOGOUT") sent.pop_back();
    return sent;
  }

  std::int64_t queued() { return count("SELECT COUNT(*) FROM pending_changes"); }
  std::vector<std::string> locations() {
    return column("SELECT mailbox_id || ' ' || uid || ' ' || seen || flagged FROM message_locations ORDER BY 1");
  }
};

TEST_F(PushGroupingTest, MixedChangesBecomeOneCommandPerGroupAndFolderInQueueOrder) {
  auto a = thread("a@x", "INBOX", 1), b = thread("b@x", "INBOX", 2), c = thread("c@x", "INBOX", 3),
       d = thread("d@x", "INBOX", 4), f = thread("f@x", "INBOX", 6), g = thread("g@x", "Lists", 7);
  ASSERT_TRUE(store->SetFlags(a, false, std::nullopt));  // seen
  ASSERT_TRUE(store->SetFlags(c, std::nullopt, true));   // flagged
  ASSERT_TRUE(store->SetFlags(b, false, std::nullopt));
  ASSERT_TRUE(store->Move(d, "archive"));
  ASSERT_TRUE(store->SetFlags(g, false, std::nullopt));
  ASSERT_TRUE(store->Move(a, "archive"));  // after its own flag change
  ASSERT_TRUE(store->Move(f, "archive"));
  ASSERT_TRUE(store->SetFlags(c, false, std::nullopt));  // after its star: cannot join the first group

  RecordingServer server;
  EXPECT_EQ(push(server), (std::vector<std::string>{
                              "SELECT \"INBOX\"",
                              "UID STORE 1:2 +FLAGS (\\Seen)",
                              "SELECT \"Lists\"",
                              "UID STORE 7 +FLAGS (\\Seen)",
                              "SELECT \"INBOX\"",
                              "UID STORE 3 +FLAGS (\\Flagged)",
                              "SELECT \"INBOX\"",
                              "UID MOVE 1,4,6 \"Archive\"",
                              "SELECT \"INBOX\"",
                              "UID STORE 3 +FLAGS (\\Seen)",
                          }));
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(locations(), (std::vector<std::string>{
                             "acc-imap/Archive 100 10",
                             "acc-imap/Archive 101 00",
                             "acc-imap/Archive 102 00",
                             "acc-imap/INBOX 2 10",
                             "acc-imap/INBOX 3 11",
                             "acc-imap/Lists 7 10",
                         }));
  EXPECT_FALSE(flag(a, "unread"));
  EXPECT_TRUE(flag(c, "starred"));
  EXPECT_EQ(listings(d), (std::set<std::string>{box(kAcc, "Archive")}));
}

TEST_F(PushGroupingTest, AThreadsChangesKeepTheirOrderAcrossGroups) {
  // Star, unstar, star again: three groups, each after the one before; the other thread's star
  // joins the first.
  auto a = thread("a@x", "INBOX", 1), b = thread("b@x", "INBOX", 2);
  ASSERT_TRUE(store->SetFlags(a, std::nullopt, true));
  ASSERT_TRUE(store->SetFlags(a, std::nullopt, false));
  ASSERT_TRUE(store->SetFlags(a, std::nullopt, true));
  ASSERT_TRUE(store->SetFlags(b, std::nullopt, true));
  RecordingServer server;
  EXPECT_EQ(push(server), (std::vector<std::string>{
                              "SELECT \"INBOX\"",
                              "UID STORE 1:2 +FLAGS (\\Flagged)",
                              "SELECT \"INBOX\"",
                              "UID STORE 1 -FLAGS (\\Flagged)",
                              "SELECT \"INBOX\"",
                              "UID STORE 1 +FLAGS (\\Flagged)",
                          }));
  EXPECT_TRUE(flag(a, "starred"));
  EXPECT_EQ(queued(), 0);
}

TEST_F(PushGroupingTest, ARefusedGroupFallsBackToOneChangeAtATime) {
  struct Case {
    const char* name;
    bool move;
    std::vector<std::string> expected;
  };
  for (const auto& k : std::vector<Case>{
           {"flags", false,
            {"SELECT \"INBOX\"", "UID STORE 1:3 +FLAGS (\\Seen)", "SELECT \"INBOX\"", "UID STORE 1 +FLAGS (\\Seen)",
             "SELECT \"INBOX\"", "UID STORE 2 +FLAGS (\\Seen)", "SELECT \"INBOX\"", "UID STORE 3 +FLAGS (\\Seen)"}},
           {"moves", true,
            {"SELECT \"INBOX\"", "UID MOVE 1:3 \"Archive\"", "SELECT \"INBOX\"", "UID MOVE 1 \"Archive\"", "SELECT \"INBOX\"",
             "UID MOVE 2 \"Archive\"", "SELECT \"INBOX\"", "UID MOVE 3 \"Archive\""}},
       }) {
    SCOPED_TRACE(k.name);
    for (const char* table : {"pending_changes", "message_locations", "thread_mailboxes", "messages", "threads"})
      exec(fmt::format("DELETE FROM {}", table));
    std::vector<std::string> threads;
    for (std::uint32_t uid = 1; uid <= 3; ++uid) threads.push_back(thread(fmt::format("{}{}@x", k.name, uid), "INBOX", uid));
    for (const auto& t : threads) ASSERT_TRUE(k.move ? store->Move(t, "archive") : store->SetFlags(t, false, std::nullopt));

    RecordingServer server(2);
    EXPECT_EQ(push(server), k.expected);
    // Only the change of the refused UID is left, with its attempt counted.
    EXPECT_EQ(column("SELECT thread_id || ' ' || attempts FROM pending_changes"),
              (std::vector<std::string>{threads[1] + " 1"}));
    if (k.move)
      EXPECT_EQ(column("SELECT mailbox_id FROM message_locations ORDER BY uid"),
                (std::vector<std::string>{box(kAcc, "INBOX"), box(kAcc, "Archive"), box(kAcc, "Archive")}));
    else
      EXPECT_EQ(column("SELECT uid || ' ' || seen FROM message_locations ORDER BY uid"),
                (std::vector<std::string>{"1 1", "2 0", "3 1"}));
  }
}

TEST_F(PushGroupingTest, ALongScatteredGroupIsCutIntoCommandLinesOfBoundedLength) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t i = 0; i < 1200; ++i) {
    std::uint32_t uid = 1000001 + 2 * i;  // never adjacent: no ranges
    uids.push_back(uid);
    ASSERT_TRUE(store->SetFlags(thread(fmt::format("m{}@x", i), "INBOX", uid), std::nullopt, true));
  }
  RecordingServer server;
  auto sent = push(server);
  std::vector<std::uint32_t> stored;
  for (const auto& cmd : sent) {
    if (!cmd.starts_with("UID STORE ")) continue;
    EXPECT_LE(cmd.size(), 8100u);
    auto set = imap::parseUidSet(cmd.substr(10, cmd.find(' ', 10) - 10));
    ASSERT_TRUE(set);
    auto listed = set->list(10000);
    stored.insert(stored.end(), listed->begin(), listed->end());
  }
  EXPECT_GT(sent.size(), 3u);
  EXPECT_EQ(stored, uids);
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE flagged = 1"), 1200);
}

}  // namespace
