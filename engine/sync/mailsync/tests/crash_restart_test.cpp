// The store and syncer killed with SIGKILL at random points of a first synchronisation and
// started again, many times: in the end the local mail equals the server's, by folder and UID
// and by Message-ID, with nothing stored twice.
#include <fmt/format.h>

#include <map>
#include <random>
#include <set>

#include "core/keys/attachment_crypto.hpp"
#include "fault_proxy.hpp"
#include "sync_fixture.hpp"
#include "testing/child_process.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

// The key sync_runner keeps its store under.
std::vector<unsigned char> runnerKey() {
  std::vector<unsigned char> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

// Starts sync_runner on the store at `db` against the IMAP server at `port`, with `until`
// ("--until-synced") as its last argument when given.
net::testing::ChildProcess startRunner(const std::string& db, std::uint16_t port, const char* until) {
  std::vector<std::string> argv{SYNC_RUNNER, db, std::to_string(port), kAccount};
  if (until) argv.push_back(until);
  auto child = net::testing::ChildProcess::start(argv);
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST_F(SyncTest, KilledAtRandomPointsOfAFirstSyncAndRestartedItConverges) {
  startServer();
  admin->create("Archive");
  admin->create("Lists");
  std::mt19937 random(20261214);
  for (int i = 0; i < 400; ++i) {
    std::string body(200 + random() % 6000, 'x');
    auto raw = message(fmt::format("k{}@x", i), fmt::format("Killed {}", i), "Bob <bob@example.com>",
                       i % 7 ? fmt::format("References: <k{}@x>\r\n", i / 7 * 7) : "", body + "\r\n");
    if (i % 9 == 0) {
      // Some carry an attachment, which the import caches in files beside the database.
      std::string head = raw.substr(0, raw.find("MIME-Version"));
      raw = head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                   "Content-Type: text/plain\r\n\r\n" + body + "\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            std::string(76, 'Q') + "\r\n" + fmt::format("{:08d}", i) + "\r\n--b--\r\n";
    }
    admin->append(i % 3 == 0 ? "Archive" : i % 3 == 1 ? "Lists" : "INBOX", raw);
    if (i % 10 == 0) admin->append("INBOX", raw);  // a copy in a second folder
  }
  std::string db = (dir.path / "crash" / "velmora.db").string();
  auto runner = [&](bool untilSynced) {
    return startRunner(db, dovecot->plainPort(), untilSynced ? "--until-synced" : nullptr);
  };
  for (int kill = 0; kill < 24; ++kill) {
    auto child = runner(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    child.kill();
  }
  {
    auto child = runner(true);
    waitFor([&] { return !child.running(); }, "the last run to finish its passes");
  }

  dir.store.reset();
  auto key = runnerKey();
  auto opened = OpenEncryptedStore(db, key, attachmentKey);
  ASSERT_TRUE(opened) << opened.error().text();
  dir.store = std::move(*opened);

  std::set<std::string> serverIds;
  for (const char* folder : {"INBOX", "Archive", "Lists"}) {
    admin->select(folder);
    auto fetched = admin->client().uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    ASSERT_TRUE(fetched);
    std::vector<std::string> server;
    for (const auto& m : *fetched) {
      const std::string& h = m.sections.front().bytes;
      std::string id = h.substr(h.find('<') + 1, h.find('>') - h.find('<') - 1);
      serverIds.insert(id);
      server.push_back(fmt::format("{} {}/{}", *m.uid, kAccount, id));
    }
    std::sort(server.begin(), server.end());
    EXPECT_EQ(column(fmt::format("SELECT uid || ' ' || message_id FROM message_locations WHERE mailbox_id = '{}/{}' "
                                 "ORDER BY uid || ' ' || message_id",
                                 kAccount, folder)),
              server)
        << folder;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(serverIds.size()));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT header_id) FROM messages"), static_cast<std::int64_t>(serverIds.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads t WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.thread_id = t.id)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search"), count("SELECT COUNT(*) FROM threads"));
  // Every attachment the store names can be read back from the cache.
  auto withFiles = column("SELECT id FROM messages WHERE attachments != '[]'");
  EXPECT_EQ(withFiles.size(), 45u);
  for (const auto& id : withFiles) {
    auto files = dir.store->attachments(id);
    ASSERT_TRUE(files) << id;
    ASSERT_EQ(files->size(), 1u) << id;
    EXPECT_TRUE(dir.store->File(files->front().Hash)) << id;
  }
}

// Moves and flag changes made while the engine is killed at random points of pushing them (the
// actions come from a second process on the same store, as the engine's own routes would make
// them): in the end every thread is where, and as read and starred as, the user's last action for
// it says, on the server and in the store.
TEST_F(SyncTest, KilledWhilePushingMovesAndFlagsEveryThreadEndsAsLastAsked) {
  startServer();
  admin->create("Archive");
  constexpr int kThreads = 24;
  for (int i = 0; i < kThreads; ++i) admin->append("INBOX", message(fmt::format("act{}@x", i), fmt::format("Act {}", i)));
  std::string db = (dir.path / "acts" / "velmora.db").string();
  auto runner = [&](const char* until) { return startRunner(db, dovecot->plainPort(), until); };
  {
    auto child = runner("--until-synced");
    waitFor([&] { return !child.running(); }, "the first synchronisation");
  }
  dir.store.reset();
  auto key = runnerKey();
  auto opened = OpenEncryptedStore(db, key, attachmentKey);
  ASSERT_TRUE(opened) << opened.error().text();
  dir.store = std::move(*opened);

  struct Wanted {
    std::string folder = "INBOX";
    bool read = false, starred = false;
  };
  std::map<std::string, Wanted> wanted;
  std::vector<std::string> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(threadOf(fmt::format("act{}@x", i)));
    ASSERT_FALSE(threads.back().empty());
    wanted[threads.back()];
  }
  std::mt19937 random(20261215);
  for (int round = 0; round < 12; ++round) {
    auto child = runner(nullptr);
    for (int action = 0; action < 20; ++action) {
      const std::string& t = threads[random() % threads.size()];
      Wanted& w = wanted[t];
      switch (random() % 3) {
        case 0: {
          const char* to = random() % 2 ? "archive" : "inbox";
          ASSERT_TRUE(dir.store->Move(t, to));
          w.folder = std::string(to) == "archive" ? "Archive" : "INBOX";
          break;
        }
        case 1:
          w.read = random() % 2;
          ASSERT_TRUE(dir.store->SetFlags(t, !w.read, std::nullopt));
          break;
        default:
          w.starred = random() % 2;
          ASSERT_TRUE(dir.store->SetFlags(t, std::nullopt, w.starred));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    child.kill();
  }
  {
    auto child = runner("--until-pushed");
    waitFor([&] { return !child.running(); }, "the last run to push every change");
  }

  std::map<std::string, std::string> idOf;  // thread -> Message-ID
  for (int i = 0; i < kThreads; ++i) idOf[threads[i]] = fmt::format("act{}@x", i);
  std::map<std::string, Wanted> server;
  for (const char* folder : {"INBOX", "Archive"}) {
    admin->select(folder);
    auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    ASSERT_TRUE(fetched);
    for (const auto& m : *fetched) {
      const std::string& h = m.sections.front().bytes;
      std::string id = h.substr(h.find('<') + 1, h.find('>') - h.find('<') - 1);
      ASSERT_EQ(server.count(id), 0u) << id << " is on the server twice";
      const auto& flags = m.flags.value_or(std::vector<std::string>{});
      server[id] = Wanted{folder, std::count(flags.begin(), flags.end(), "\\Seen") > 0,
                          std::count(flags.begin(), flags.end(), "\\Flagged") > 0};
    }
  }
  int wrong = 0;
  for (const auto& [thread, w] : wanted) {
    const auto& got = server[idOf[thread]];
    if (got.folder != w.folder || got.read != w.read || got.starred != w.starred) {
      ++wrong;
      ADD_FAILURE() << idOf[thread] << ": wanted " << w.folder << (w.read ? " read" : " unread")
                    << (w.starred ? " starred" : "") << ", the server has " << got.folder
                    << (got.read ? " read" : " unread") << (got.starred ? " starred" : "");
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
}

}  // namespace

namespace {

// A sync killed once its pass has ended, then the store opened by a plain SQLite client, which
// cannot read the encrypted pages and removes the log as it closes: the database file alone holds
// every message the pass stored. The pass is small, so no automatic checkpoint happens in it.
TEST_F(SyncTest, KilledAfterAPassAndOpenedByAClientWithoutTheKeyLosesNoMessage) {
  startServer();
  for (int i = 0; i < 60; ++i)
    admin->append("INBOX", message(fmt::format("w{}@x", i), fmt::format("Kept {}", i), "Bob <bob@example.com>", "",
                                   std::string(3000 + i, 'w') + "\r\n"));
  std::string db = (dir.path / "foreign" / "velmora.db").string();
  std::filesystem::create_directories(dir.path / "foreign");
  {
    velmora::testing::ChildProcess runner(velmora::testing::ChildOptions{SYNC_RUNNER, {db, std::to_string(dovecot->plainPort()), kAccount, "--after-a-pass"}});
    ASSERT_EQ(runner.readLine(std::chrono::seconds(60)).value_or(""), "synced\n") << runner.allStderr();
    runner.kill();
  }
  // Python's SQLite module: it cannot read the first page either, and closing, it removes the log.
  velmora::testing::ChildProcess foreign(velmora::testing::ChildOptions{
      "/usr/bin/python3",
      {"-c",
       "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\ntry:\n  c.execute('PRAGMA user_version').fetchall()\n"
       "except sqlite3.DatabaseError:\n  pass\nc.close()",
       db}});
  ASSERT_EQ(foreign.wait(), 0) << foreign.allStderr();

  auto key = runnerKey();
  auto opened = OpenEncryptedStore(db, key, attachmentKey);
  ASSERT_TRUE(opened) << opened.error().text();
  auto kept = (*opened)->writer()->one<std::int64_t>("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, 60);
}


// The engine killed while it moves a message on a server without MOVE, after marking the
// original \Deleted and before its expunge reached the server, while the archive holds a
// look-alike (one Message-ID, another body): its next start finds the copy it made by the
// recorded UID and expunges the original by its UID. Both bodies end in the archive, once each,
// and nothing is left marked \Deleted for other clients to show struck through.
TEST_F(SyncTest, KilledBetweenMarkingAMovedOriginalAndItsExpungeTheNextStartFinishesTheMove) {
  startServer(imap::testing::inboxPrefixLayout());
  FaultProxy proxy(dovecot->plainPort());
  admin->create("INBOX.Archive");
  const std::string mine = "The figures for the board, final.\r\n", theirs = "The figures for the board, draft.\r\n";
  admin->append("INBOX.Archive", message("q1@x", "Quarterly figures", "Bob <bob@example.com>", "", theirs));
  admin->append("INBOX", message("q1@x", "Quarterly figures", "Bob <bob@example.com>", "", mine));
  std::string db = (dir.path / "cut" / "velmora.db").string();
  auto runner = [&](const char* until) { return startRunner(db, proxy.port(), until); };
  {
    auto child = runner("--until-synced");
    waitFor([&] { return !child.running(); }, "the first synchronisation");
  }
  dir.store.reset();
  auto key = runnerKey();
  auto opened = OpenEncryptedStore(db, key, attachmentKey);
  ASSERT_TRUE(opened) << opened.error().text();
  dir.store = std::move(*opened);
  ASSERT_TRUE(dir.store->Move(threadOf("q1@x"), "archive"));

  // What the server holds of the message: "<folder> <body>", with " (deleted)" when marked.
  auto held = [&] {
    std::vector<std::string> out;
    for (const char* folder : {"INBOX", "INBOX.Archive"}) {
      admin->select(folder);
      auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[TEXT])");
      EXPECT_TRUE(fetched);
      if (!fetched) continue;
      for (const auto& m : *fetched) {
        if (m.sections.empty()) continue;
        const auto& flags = m.flags.value_or(std::vector<std::string>{});
        bool deleted = std::count(flags.begin(), flags.end(), "\\Deleted") > 0;
        out.push_back(fmt::format("{} {}{}", folder, m.sections.front().bytes, deleted ? " (deleted)" : ""));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  proxy.hold("UID EXPUNGE");
  {
    auto child = runner(nullptr);
    waitFor([&] { return proxy.holding(); }, "the move's expunge");
    child.kill();
    // The held expunge never reaches the server.
    proxy.cutAll();
    proxy.release();
  }
  ASSERT_EQ(held(), (std::vector<std::string>{"INBOX " + mine + " (deleted)", "INBOX.Archive " + theirs,
                                              "INBOX.Archive " + mine}))
      << "the kill did not fall between the mark and the expunge";

  {
    auto child = runner("--until-pushed");
    waitFor([&] { return !child.running(); }, "the next start to push");
  }
  EXPECT_EQ(held(), (std::vector<std::string>{"INBOX.Archive " + theirs, "INBOX.Archive " + mine}));
}

}  // namespace
