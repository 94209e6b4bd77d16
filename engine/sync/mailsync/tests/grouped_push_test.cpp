// Queued flag changes of one flag and value go to the server as one UID STORE per folder over a
// UID set, and are finished together. Against Dovecot behind the fault proxy: a group over two
// folders with mail another client moved away, a group cut or refused half-way, and a newer
// change to one conversation of a group that is on its way.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_proxy.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class GroupedPush : public SyncTest {
 protected:
  void SetUp() override {
    startServer();
    if (HasFatalFailure()) return;
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
    admin->create("Archive");
    admin->create("Lists");
  }

  // Appends the message "<name>@x" with the subject `name`, and gives its UID.
  std::uint32_t add(const std::string& folder, const std::string& name, const std::vector<std::string>& flags = {}) {
    return admin->append(folder, message(name + "@x", name), flags);
  }
  std::string thread(const std::string& name) { return threadOf(name + "@x"); }

  // Subject -> "seen"/"unseen", with " flagged" when it is, as the server holds the folder.
  std::map<std::string, std::string> serverState(const std::string& folder) {
    std::map<std::string, std::string> out;
    admin->select(folder);
    auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    EXPECT_TRUE(fetched) << fetched.error().text();
    if (!fetched) return out;
    for (const auto& m : *fetched) {
      std::string subject = m.sections.empty() ? "" : m.sections.front().bytes;
      subject = subject.substr(9, subject.find('\r') - 9);
      auto flags = m.flags.value_or(std::vector<std::string>{});
      bool seen = std::count(flags.begin(), flags.end(), "\\Seen") > 0;
      bool flagged = std::count(flags.begin(), flags.end(), "\\Flagged") > 0;
      out[subject] = std::string(seen ? "seen" : "unseen") + (flagged ? " flagged" : "");
    }
    return out;
  }

  // Subject -> the conversation's marks in the store, in the same words.
  std::map<std::string, std::string> storeState() {
    std::map<std::string, std::string> out;
    for (const auto& row : column("SELECT subject || '|' || unread || starred FROM threads ORDER BY subject")) {
      auto bar = row.find('|');
      out[row.substr(0, bar)] =
          std::string(row[bar + 1] == '1' ? "unseen" : "seen") + (row[bar + 2] == '1' ? " flagged" : "");
    }
    return out;
  }

  void waitForEmptyQueue() {
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return count("SELECT COUNT(*) FROM pending_changes") == 0;
        },
        "the queue to be pushed");
  }

  std::unique_ptr<FaultProxy> proxy;
};

// Four groups (read, unread, starred, unstarred), each over INBOX and Lists; two of them hold a
// message another client moved to Archive before the push, which the store still places in the
// INBOX. Every change reaches its message where it is, and the store agrees with the server.
TEST_F(GroupedPush, MixedGroupsOverTwoFoldersEndAsTheQueueSaid) {
  add("INBOX", "in0", {"\\Seen"});
  add("INBOX", "in1", {"\\Seen"});
  add("INBOX", "in2", {"\\Flagged"});
  std::uint32_t moved = add("INBOX", "in3");
  add("INBOX", "in4");
  add("INBOX", "in5");
  add("Lists", "li0", {"\\Seen", "\\Flagged"});
  add("Lists", "li1");
  add("Lists", "li2");
  startSync(shortTimers());
  syncer->Stop(kAccount);
  admin->move("INBOX", moved, "Archive");

  struct Queued {
    std::vector<const char*> names;
    std::optional<bool> unread, starred;
  };
  for (const auto& q : std::vector<Queued>{
           {{"in0", "in1", "li0"}, true, std::nullopt},
           {{"in3", "in4", "li1"}, false, std::nullopt},
           {{"in3", "in5", "li2"}, std::nullopt, true},
           {{"in2", "li0"}, std::nullopt, false},
       })
    for (const char* name : q.names) ASSERT_TRUE(dir.store->SetFlags(thread(name), q.unread, q.starred)) << name;
  syncer->Start(kAccount);
  waitForEmptyQueue();
  syncNow();

  std::map<std::string, std::string> inbox{{"in0", "unseen"}, {"in1", "unseen"}, {"in2", "unseen"},
                                           {"in4", "seen"},   {"in5", "unseen flagged"}};
  std::map<std::string, std::string> archive{{"in3", "seen flagged"}};
  std::map<std::string, std::string> lists{{"li0", "unseen"}, {"li1", "seen"}, {"li2", "unseen flagged"}};
  EXPECT_EQ(serverState("INBOX"), inbox);
  EXPECT_EQ(serverState("Archive"), archive);
  EXPECT_EQ(serverState("Lists"), lists);
  std::map<std::string, std::string> all = inbox;
  all.insert(archive.begin(), archive.end());
  all.insert(lists.begin(), lists.end());
  EXPECT_EQ(storeState(), all);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '" + std::string(kAccount) + "/Archive'"),
            1);
}

// A group of stars over INBOX and Lists is cut or refused at its second folder, after the first folder's STORE went through: every change of the group stays queued
// uncounted until the server has taken it, so every message ends starred on the server and in
// the store and nothing is given up.
TEST_F(GroupedPush, AGroupCutOrRefusedHalfWayKeepsEveryChange) {
  struct Case {
    const char* name;
    std::function<void(FaultProxy&, const std::string&)> arm;
  };
  int round = 0;
  for (const auto& c : std::vector<Case>{
           {"sent, then cut before the answer", [](FaultProxy& p, const std::string& second) { p.onClient(second, true, 0ms); }},
           {"cut before the server saw it", [](FaultProxy& p, const std::string& second) { p.onClient(second, false, 0ms); }},
           {"refused for good", [](FaultProxy& p, const std::string& second) { p.refuse(second, 1); }},
           {"refused for now",
            [](FaultProxy& p, const std::string& second) { p.refuse(second, 1, "NO [UNAVAILABLE] try later"); }},
       }) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<std::string> names;
    std::vector<std::uint32_t> inLists;
    for (int i = 0; i < 6; ++i) add("INBOX", names.emplace_back(fmt::format("r{}-in{}", round, i)));
    for (int i = 0; i < 3; ++i) inLists.push_back(add("Lists", names.emplace_back(fmt::format("r{}-li{}", round, i))));
    // The STORE of the group's second folder.
    std::string second = "UID STORE " + imap::formatUidSet(inLists) + " +FLAGS";
    if (!syncer) startSync(shortTimers());
    else syncNow();
    {
      std::lock_guard noPush(syncer->mailWrite(kAccount));
      for (const auto& name : names) ASSERT_TRUE(dir.store->SetFlags(thread(name), std::nullopt, true));
      c.arm(*proxy, second);
    }
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return (proxy->fired() || proxy->refused() > 0) && count("SELECT COUNT(*) FROM pending_changes") == 0;
        },
        "the group to be pushed after its fault");
    syncNow();
    std::map<std::string, std::string> starred;
    for (const auto& name : names) starred[name] = "unseen flagged";
    auto onServer = serverState("INBOX");
    auto listsOnServer = serverState("Lists");
    onServer.insert(listsOnServer.begin(), listsOnServer.end());
    EXPECT_EQ(onServer, starred);
    EXPECT_EQ(storeState(), starred);
    // Clean slate for the next case: the server's messages go, and the store follows.
    for (const char* f : {"INBOX", "Lists"})
      for (auto uid : admin->uids(f)) admin->expunge(f, uid);
    syncNow();
    ASSERT_EQ(count("SELECT COUNT(*) FROM threads"), 0);
  }
}

// While a group of stars waits for the server's answer, the user unstars one of its
// conversations. The group's end leaves that newer change queued and the conversation unstarred
// in the store, though its message is flagged on the server until the newer change, held on its
// way, reaches it.
TEST_F(GroupedPush, ANewerChangeToAConversationOfAGroupOnItsWayWins) {
  for (const char* name : {"a", "b", "c"}) add("INBOX", name);
  startSync(shortTimers());
  proxy->hold("UID STORE");
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(dir.store->SetFlags(thread(name), std::nullopt, true));
  }
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->holding(); }, "the group's STORE to be sent");
  ASSERT_TRUE(dir.store->SetFlags(thread("b"), std::nullopt, false));
  proxy->hold("-FLAGS");
  proxy->release();
  syncer->Wake(kAccount);
  waitFor([&] { return proxy->holding(); }, "the newer change to be sent");
  EXPECT_EQ(serverState("INBOX"), (std::map<std::string, std::string>{
                                      {"a", "unseen flagged"}, {"b", "unseen flagged"}, {"c", "unseen flagged"}}));
  EXPECT_EQ(storeState(), (std::map<std::string, std::string>{
                              {"a", "unseen flagged"}, {"b", "unseen"}, {"c", "unseen flagged"}}));
  EXPECT_EQ(column("SELECT kind || value || ' ' || attempts FROM pending_changes"),
            (std::vector<std::string>{"flagged0 0"}));

  proxy->release();
  waitForEmptyQueue();
  syncNow();
  std::map<std::string, std::string> wanted{{"a", "unseen flagged"}, {"b", "unseen"}, {"c", "unseen flagged"}};
  EXPECT_EQ(serverState("INBOX"), wanted);
  EXPECT_EQ(storeState(), wanted);
}

}  // namespace
