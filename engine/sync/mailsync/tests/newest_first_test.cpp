// A first sync brings the newest mail first: while a large inbox is still arriving, the list the
// user looks at already holds the latest messages, and the oldest come last.
#include <fmt/format.h>

#include <set>

#include "fault_proxy.hpp"
#include "sync/mailsync/import.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

class NewestFirstTest : public SyncTest {};

TEST_F(NewestFirstTest, AFirstSyncShowsTheNewestMailBeforeTheOldest) {
  startServer();
  FaultProxy proxy(dovecot->plainPort());
  accountPort = proxy.port();
  // One chunk and a part of another, the newest appended last.
  const int total = static_cast<int>(mailsync::kChunkSize) + 50;
  for (int i = 0; i < total; ++i) admin->append("INBOX", message(fmt::format("m{}@x", i), fmt::format("Mail {}", i)));
  // The import is held where the second chunk begins: the first chunk is stored by then.
  proxy.hold("HEADER.FIELDS (MESSAGE-ID)]<0.4096>", 1);
  std::set<std::string> shown;
  std::atomic<bool> held{false};
  std::jthread looker([&](std::stop_token stop) {
    if (!proxy.waitUntilHolding(stop)) return;
    held = true;
    auto threads = dir.store->Threads(kAccount, std::string(kAccount) + "/INBOX", "");
    if (threads)
      for (const auto& t : *threads) shown.insert(t.subject);
    proxy.release();
  });
  startSync(shortTimers());
  looker.request_stop();
  looker.join();
  ASSERT_TRUE(held) << "the import never reached a second chunk";
  std::set<std::string> newest;
  for (int i = total - static_cast<int>(mailsync::kChunkSize); i < total; ++i) newest.insert(fmt::format("Mail {}", i));
  EXPECT_EQ(shown, newest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), total);
}

}  // namespace
