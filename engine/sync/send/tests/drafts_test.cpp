// Drafts on a real Dovecot and on scripted servers: saving, replacing, deleting, a Drafts folder
// whose UIDVALIDITY changed, servers that do not report UIDs, and large filings on slow lines.
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/mime/parse_message.hpp"
#include "send_fixture.hpp"
#include "testing/test_support.hpp"

namespace velmora::testing {
namespace {

using net::testing::Peer;
using net::testing::ScriptedServer;

std::string headerIdOf(const std::string& raw) {
  auto parsed = parseMessage(raw, std::chrono::system_clock::now());
  EXPECT_TRUE(parsed);
  return parsed ? parsed->messageId : std::string();
}

Draft draft(std::string subject, std::string replaces = "") {
  return {kSender, "carol@example.org", "", std::move(subject), "text", "", std::move(replaces), ""};
}

TEST_F(SendTest, ASavedDraftIsOnTheServerAndKnownAtOnce) {
  auto id = syncer->SaveDraft({kSender, "", "", "No one yet", "", "", "", ""});
  ASSERT_TRUE(id) << id.error().text();
  auto copies = folder("Drafts");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(*id, std::string(kSender) + "/" + headerIdOf(copies[0].raw));
  EXPECT_TRUE(copies[0].has("\\Draft"));
  EXPECT_TRUE(copies[0].has("\\Seen"));
  EXPECT_TRUE(storeKnows(*id, drafts));
  EXPECT_EQ(counters.change.load(), 1);
}

TEST_F(SendTest, ADraftSavedTwiceLeavesOneCopy) {
  auto first = syncer->SaveDraft(draft("v1"));
  ASSERT_TRUE(first) << first.error().text();
  auto second = syncer->SaveDraft(draft("v2", *first));
  ASSERT_TRUE(second) << second.error().text();
  auto copies = folder("Drafts");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(std::string(kSender) + "/" + headerIdOf(copies[0].raw), *second);
  EXPECT_FALSE(storeHas(*first));
  EXPECT_TRUE(storeKnows(*second, drafts));
}

TEST_F(SendTest, ReplacingADraftNoPassImportedYetLeavesOneCopy) {
  auto first = syncer->SaveDraft(draft("v1"));
  ASSERT_TRUE(first) << first.error().text();
  // As on a server without APPENDUID: the first version is on the server, not in the store.
  ASSERT_TRUE(store().DeleteMessage(*first));
  auto second = syncer->SaveDraft(draft("v2", *first));
  ASSERT_TRUE(second) << second.error().text();
  auto copies = folder("Drafts");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(std::string(kSender) + "/" + headerIdOf(copies[0].raw), *second);
}

TEST_F(SendTest, DeletingADraftRemovesItFromServerAndStore) {
  auto id = syncer->SaveDraft(draft("gone soon"));
  ASSERT_TRUE(id) << id.error().text();
  int before = counters.change.load();
  ASSERT_TRUE(syncer->DeleteDraft(*id));
  EXPECT_TRUE(folder("Drafts").empty());
  EXPECT_FALSE(storeHas(*id));
  EXPECT_EQ(counters.change.load(), before + 1);
  // Deleted once, it is found nowhere the second time.
  auto again = syncer->DeleteDraft(*id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kItemNotFound)) << again.error().text();
}

TEST_F(SendTest, AChangedUidValidityUnderDraftsLosesNothing) {
  auto id = syncer->SaveDraft(draft("keep me"));
  ASSERT_TRUE(id) << id.error().text();
  auto other = syncer->SaveDraft(draft("and me"));
  ASSERT_TRUE(other) << other.error().text();
  std::string command = fmt::format("doveadm -c '{}' mailbox update -u alice --uid-validity 4242 Drafts",
                                    servers->imap().configFile());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(validity("Drafts"), 4242u);

  auto deleted = syncer->DeleteDraft(*id);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is(kProblem));
  EXPECT_EQ(deleted.error().text(),
            "The Drafts folder changed on the server, so the draft wasn't deleted. Try again after the next sync.");
  EXPECT_EQ(folder("Drafts").size(), 2u);
  EXPECT_TRUE(storeKnows(*id, drafts));
  EXPECT_TRUE(storeHas(*other));
}

TEST_F(SendTest, DraftRefusals) {
  std::string inboxId = std::string(kSender) + "/plain@example.org";
  receive(store(), kSender, inbox, 1,
          "From: carol@example.org\r\nSubject: x\r\nMessage-ID: <plain@example.org>\r\n\r\nbody\r\n");
  auto notDraft = syncer->DeleteDraft(inboxId);
  ASSERT_FALSE(notDraft);
  EXPECT_EQ(notDraft.error().text(), "That message isn't a draft.");
  EXPECT_TRUE(storeHas(inboxId));

  for (const char* id : {"acc-send/nowhere@example.com", "acc-send/not an id", "no-slash"}) {
    auto missing = syncer->DeleteDraft(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(missing.error().is(kItemNotFound)) << id << ": " << missing.error().text();
  }

  ASSERT_TRUE(store().DeleteMailbox(drafts));
  auto noFolder = syncer->SaveDraft(draft("nowhere to go"));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().text(), "This account has no Drafts folder on the server.");
}

TEST_F(SendTest, ALocalOnlyDraftIsDeletedWithoutConnecting) {
  std::string id = std::string(kSender) + "/local@example.org";
  receive(store(), kSender, drafts, 9, "From: alice@example.com\r\nSubject: x\r\nMessage-ID: <local@example.org>\r\n\r\nb\r\n");
  ASSERT_TRUE(store().RemoveLocations(drafts, {9}));
  // Any connection would fail: the password is gone.
  ASSERT_TRUE(keychain->remove(kKeychainService, kSender));
  ASSERT_TRUE(syncer->DeleteDraft(id));
  EXPECT_FALSE(storeHas(id));
}

// ---- scripted servers ----

// One IMAP conversation: answers LOGIN, CAPABILITY, SELECT, UID SEARCH, UID STORE, APPEND and
// LOGOUT, and notes each command. APPEND answers carry no APPENDUID; the capability list has
// no UIDPLUS.
struct ScriptedImap {
  std::mutex mu;
  std::vector<std::string> commands;
  std::string appended;
  std::string searchAnswer = "* SEARCH 7";
  // Called after every 64 KiB of a literal has been read (to read slowly).
  std::function<void(std::size_t)> pace;
  // When set, what the system may hold for the server before it reads it.
  int receiveBuffer = 0;
  // LOGOUT gets no answer until the client hangs up.
  bool silentLogout = false;
  // APPEND takes the whole message and never answers.
  bool silentAppend = false;

  ScriptedServer::Script script() {
    return [this](Peer& p) {
      if (receiveBuffer) p.limitReceiveBuffer(receiveBuffer);
      p.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
      while (auto line = p.readLine()) {
        // The end of an APPEND command after a literal that ended with its own line break.
        if (line->empty()) continue;
        std::string tag = line->substr(0, line->find(' '));
        std::string rest = line->substr(tag.size() + 1);
        {
          std::lock_guard lock(mu);
          commands.push_back(rest.rfind("LOGIN", 0) == 0 ? "LOGIN" : rest);
        }
        if (rest.rfind("APPEND", 0) == 0) {
          std::size_t open = rest.rfind('{');
          std::size_t size = std::stoul(rest.substr(open + 1));
          p.send("+ go ahead\r\n");
          std::string body;
          std::size_t paced = 0;
          while (body.size() < size) {
            auto l = p.readLine();
            if (!l) return;
            body += *l + "\r\n";
            if (pace && body.size() / 65536 > paced) pace(++paced);
          }
          {
            std::lock_guard lock(mu);
            appended = body.substr(0, size);
          }
          if (silentAppend) {
            p.waitForClose(std::chrono::seconds(30));
            return;
          }
          p.send(tag + " OK APPEND completed\r\n");
        } else if (rest.rfind("SELECT", 0) == 0) {
          p.send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 9] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
        } else if (rest.rfind("UID SEARCH", 0) == 0) {
          p.send(searchAnswer + "\r\n" + tag + " OK done\r\n");
        } else if (rest.rfind("CAPABILITY", 0) == 0) {
          p.send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
        } else if (rest.rfind("LOGOUT", 0) == 0) {
          if (silentLogout) {
            p.waitForClose(std::chrono::seconds(10));
            return;
          }
          p.send("* BYE bye\r\n" + tag + " OK done\r\n");
          return;
        } else {
          p.send(tag + " OK done\r\n");
        }
      }
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return commands;
  }
};

class ScriptedDraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.store);
    AccountSettings s;
    s.name = "Alice";
    s.email = "alice@example.com";
    s.username = "alice";
    s.imap = {"127.0.0.1", 1, "none"};
    s.smtp = {"127.0.0.1", 1, "none"};
    Account a{kSender, "Alice", "alice@example.com", "imap", "oklch(0.5 0.11 160)", std::nullopt};
    ASSERT_TRUE(store().CreateAccount(a, s));
    ASSERT_TRUE(keychain->write(kKeychainService, kSender, "secret"));
    drafts = addMailbox(store(), kSender, "Drafts", "drafts", 7);
  }
  Store& store() { return *dir.store; }
  std::unique_ptr<Syncer> makeSyncer(SyncerConfig config = {}) {
    config.timeouts.dial = std::chrono::seconds(5);
    config.timeouts.login = std::chrono::seconds(5);
    config.timeouts.establish = std::chrono::seconds(5);
    return std::make_unique<Syncer>(store(), keychain, counters.callbacks(), false, config);
  }
  void pointAt(std::uint16_t port) {
    auto conn = store().writer();
    ASSERT_TRUE(conn->run("UPDATE accounts SET imap = ? WHERE id = ?",
                          fmt::format(R"({{"host":"127.0.0.1","port":{},"security":"none"}})", port), kSender));
  }

  MailStore dir;
  Counters counters;
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
  std::string drafts;
};

TEST_F(ScriptedDraftsTest, WithoutAppendUidADraftIsFoundAndDeletedByItsMessageId) {
  auto syncer = makeSyncer();
  ScriptedImap saving;
  std::string id;
  {
    ScriptedServer server(saving.script());
    pointAt(server.port());
    auto saved = syncer->SaveDraft(draft("unnumbered"));
    ASSERT_TRUE(saved) << saved.error().text();
    id = *saved;
    server.join();
  }
  EXPECT_EQ(id, std::string(kSender) + "/" + headerIdOf(saving.appended));
  // The server told no UID: the store learns of the draft only from the next pass.
  EXPECT_FALSE(store().Located(id).value_or(true));

  ScriptedImap deleting;
  {
    ScriptedServer server(deleting.script());
    pointAt(server.port());
    auto deleted = syncer->DeleteDraft(id);
    ASSERT_TRUE(deleted) << deleted.error().text();
    server.join();
  }
  auto cmds = deleting.seen();
  std::string search = fmt::format("UID SEARCH UNDELETED HEADER Message-ID \"<{}>\"", id.substr(id.find('/') + 1));
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), search), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "UID STORE 7 +FLAGS.SILENT (\\Deleted)"), cmds.end());
  // Without UIDPLUS nothing is expunged: the copy stays marked deleted.
  for (const auto& c : cmds) EXPECT_EQ(c.find("EXPUNGE"), std::string::npos) << c;

  ScriptedImap nowhere;
  nowhere.searchAnswer = "* SEARCH";
  {
    ScriptedServer server(nowhere.script());
    pointAt(server.port());
    auto deleted = syncer->DeleteDraft(id);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().is(kItemNotFound)) << deleted.error().text();
    server.join();
  }
  for (const auto& c : nowhere.seen()) EXPECT_EQ(c.find("STORE"), std::string::npos) << c;
}

// The server files the new version without naming its UID: nothing shows that it stands, so
// the previous version stays (two drafts are a nuisance; a lost text is not mended).
TEST_F(ScriptedDraftsTest, APreviousVersionStaysWhenTheNewOneIsNotNamed) {
  std::string previous = std::string(kSender) + "/before@example.org";
  receive(store(), kSender, drafts, 9, "From: alice@example.com\r\nSubject: x\r\nMessage-ID: <before@example.org>\r\n\r\nb\r\n");
  ASSERT_TRUE(store().RemoveLocations(drafts, {9}));
  auto syncer = makeSyncer();
  ScriptedImap saving;
  {
    ScriptedServer server(saving.script());
    pointAt(server.port());
    auto saved = syncer->SaveDraft(draft("again", previous));
    ASSERT_TRUE(saved) << saved.error().text();
    server.join();
  }
  auto conn = store().writer();
  EXPECT_EQ(conn->one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE id = ?", previous).value_or(0), 1);
}

std::string largeMessage(std::size_t bytes) {
  std::string m = "From: alice@example.com\r\nTo: carol@example.org\r\nSubject: big\r\n"
                  "Message-ID: <big@example.com>\r\n\r\n";
  std::string line(76, 'x');
  while (m.size() < bytes) m += line + "\r\n";
  return m;
}

TEST_F(ScriptedDraftsTest, ALargeFilingOnASlowLineIsNotCutOffWhileItsBytesMove) {
  SyncerConfig config;
  // The guard is long enough that a busy machine pausing either side does not look like a
  // stalled server.
  config.timeouts.fileGuard = std::chrono::milliseconds(1500);
  auto syncer = makeSyncer(config);
  ScriptedImap slow;
  // The first 6 MiB trickle in for well over twice the guard's time, steadily enough that the
  // sender's buffer keeps draining; the rest comes at once. The rest is more than the sender's
  // buffer and the server's capped one hold together, so the sender is still handing over bytes
  // when the trickle ends: the guard is never left to time the server's own reading.
  slow.receiveBuffer = 256 << 10;
  slow.pace = [](std::size_t pieces) {
    if (pieces <= 96) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  };
  std::string raw = largeMessage(14u << 20);
  ScriptedServer server(slow.script());
  pointAt(server.port());
  auto started = std::chrono::steady_clock::now();
  auto filed = syncer->file(kSender, "drafts", raw, {"\\Draft"});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(filed) << filed.error().text();
  server.join();
  EXPECT_GT(took, config.timeouts.fileGuard * 2);
  EXPECT_EQ(slow.appended.size(), raw.size());
  EXPECT_TRUE(slow.appended == raw);
}

TEST_F(ScriptedDraftsTest, AGoodbyeThatStallsAfterTheAppendDoesNotUndoIt) {
  SyncerConfig config;
  config.timeouts.fileGuard = std::chrono::milliseconds(300);
  auto syncer = makeSyncer(config);
  ScriptedImap quiet;
  quiet.silentLogout = true;
  ScriptedServer server(quiet.script());
  pointAt(server.port());
  auto id = syncer->SaveDraft(draft("filed all the same"));
  server.join();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, std::string(kSender) + "/" + headerIdOf(quiet.appended));
}

TEST_F(ScriptedDraftsTest, AServerThatStopsTakingBytesIsCutOffByTheGuard) {
  SyncerConfig config;
  config.timeouts.fileGuard = std::chrono::milliseconds(400);
  auto syncer = makeSyncer(config);
  ScriptedImap stuck;
  std::atomic<bool> release{false};
  stuck.pace = [&](std::size_t) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  ScriptedServer server(stuck.script());
  pointAt(server.port());
  auto filed = syncer->file(kSender, "drafts", largeMessage(8u << 20), {"\\Draft"});
  release = true;
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(), "127.0.0.1 stopped answering. Try again later.");
}

// A server that signs in and then never answers the APPEND of a draft: the filing guard gives it
// up and the save is answered with the stopped-answering problem, so the window holding Ctrl+Q
// for the save hears back and can tell the user.
TEST_F(ScriptedDraftsTest, ADraftTheServerNeverAnswersIsGivenUpByTheGuard) {
  SyncerConfig config;
  config.timeouts.fileGuard = std::chrono::milliseconds(300);
  auto syncer = makeSyncer(config);
  ScriptedImap silent;
  silent.silentAppend = true;
  ScriptedServer server(silent.script());
  pointAt(server.port());
  auto id = syncer->SaveDraft(draft("never answered"));
  server.join();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "127.0.0.1 stopped answering. Try again later.");
  EXPECT_FALSE(silent.appended.empty()) << "the server had the whole draft";
}

// The window holds Ctrl+Q for a draft being saved for a fixed time (its own header says how
// long): the engine's guard on a silent filing server ends well within it, leaving room for the
// sign-in before the APPEND.
TEST(FilingGuard, EndsWithinTheWindowsHoldOfCtrlQ) {
  std::ifstream header(QUIT_GUARD_HEADER);
  std::stringstream text;
  text << header.rdbuf();
  std::smatch m;
  std::string source = text.str();
  ASSERT_TRUE(std::regex_search(source, m, std::regex(R"(kQuitHeldWaitMs = (\d+);)"))) << QUIT_GUARD_HEADER;
  std::chrono::milliseconds hold(std::stol(m[1].str()));
  EXPECT_LE(net::NetTimeouts{}.fileGuard + std::chrono::seconds(30), hold);
}

}  // namespace
}  // namespace velmora::testing
