// The store and syncer killed with SIGKILL at random points of a first synchronisation and
// started again, many times: in the end the local mail equals the server's, by folder and UID
// and by Message-ID, with nothing stored twice.
#include <fmt/format.h>

#include <random>
#include <set>

#include "core/keys/attachment_crypto.hpp"
#include "sync/net/testing/test_support.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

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
    std::vector<std::string> argv{SYNC_RUNNER, db, std::to_string(dovecot->plainPort()), kAccount};
    if (untilSynced) argv.push_back("--until-synced");
    auto child = net::testing::ChildProcess::start(argv);
    EXPECT_TRUE(child);
    return std::move(*child);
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
  std::vector<unsigned char> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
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

}  // namespace
