// Servers that are wrong in ways that could keep the account busy for nothing: one that gives a
// folder a new UIDVALIDITY at every look, one that does so only until a client opens the folder
// read-write, and one that cannot parse a long UID set. The job must neither hammer them nor
// give up on the mail they do hand over.
#include <fmt/format.h>

#include <map>
#include <ostream>

#include "sync/imap/uid_set.hpp"

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class UnsettledServerTest : public SyncTest {
 protected:
  void startWithProxy() {
    startServer();
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }

  // How many commands the job sent whose line contains `what`.
  std::size_t sent(const std::string& what) {
    std::string log = proxy->clientLog();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // How many messages the job asked for with commands whose line contains `items`, counting a
  // message as often as it was asked for.
  std::size_t fetched(const std::string& items) {
    std::string log = proxy->clientLog();
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
      auto end = log.find("\r\n", at);
      std::string line = log.substr(at, end - at);
      at = end == std::string::npos ? log.size() : end + 2;
      auto verb = line.find(" UID FETCH ");
      if (verb == std::string::npos || line.find(items) == std::string::npos) continue;
      verb += 11;
      auto set = imap::parseUidSet(line.substr(verb, line.find(' ', verb) - verb));
      if (!set) continue;
      auto uids = set->list(100000);
      if (uids) n += uids->size();
    }
    return n;
  }

  // Folder -> how many times the job opened it read-write.
  std::map<std::string, int> selects() {
    std::string log = proxy->clientLog();
    std::map<std::string, int> out;
    const std::string verb = " SELECT ";
    for (auto at = log.find(verb); at != std::string::npos; at = log.find(verb, at + 1)) {
      auto start = at + verb.size();
      std::string name = log.substr(start, log.find_first_of(" \r", start) - start);
      if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
      ++out[name];
    }
    return out;
  }

  std::unique_ptr<FaultProxy> proxy;
};

// Each pass finds the INBOX renumbered and the wait before IDLE finds it changed again: from the
// third such pass on the job pauses, twice as long each time, on the same connection, and says so.
// Once the server settles the account is done again and its mail is all there.
TEST_F(UnsettledServerTest, AFolderRenumberedAtEveryLookMakesTheJobPauseLongerEachTime) {
  startWithProxy();
  for (int i = 0; i < 3; ++i) admin->append("INBOX", message(fmt::format("n{}@x", i), "Numbered"));
  std::mutex mu;
  std::vector<std::chrono::milliseconds> delays;
  auto config = shortTimers();
  config.firstRetry = 1s;
  config.longestRetry = 300s;
  config.retryTimer = [&](WakeSignal&, std::stop_token, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    if (delays.size() == 4) proxy->renumber(false);
    return WakeSignal::Outcome::elapsed;
  };
  startSync(config);
  proxy->renumber(true);
  syncer->Wake(kAccount);
  waitFor(
      [&] {
        std::lock_guard lock(mu);
        return delays.size() >= 5 && syncer->Progress(kAccount)->state == "done";
      },
      "the server to settle");
  std::vector<std::int64_t> seconds;
  {
    std::lock_guard lock(mu);
    for (auto d : delays) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // The fifth pause comes from the pass that first sees the real number again.
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
  auto errors = seenErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(),
            "127.0.0.1 reports changes in INBOX at every look that never settle, so syncing now pauses 1 second "
            "between passes. If this goes on, ask your mail provider to check the server.");
  EXPECT_EQ(sent(" LOGIN "), 1u) << "the pauses are no reconnections";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 3);
}

// A server that answers BAD to a long UID set still hands over every message: the set is asked
// for in halves until the pieces are short enough, not one message at a time.
TEST_F(UnsettledServerTest, ALongUidSetTheServerCannotParseIsFetchedInSmallerPieces) {
  startWithProxy();
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 40; ++i) uids.push_back(admin->append("INBOX", message(fmt::format("s{}@x", i), "Sparse")));
  // Every other message gone, so no two UIDs join into a range.
  for (std::size_t i = 0; i < uids.size(); i += 2) admin->expunge("INBOX", uids[i]);
  proxy->refuseSetsLongerThan(20);
  startSync(shortTimers());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 20);
  EXPECT_GT(proxy->refused(), 0);
  EXPECT_LT(sent("HEADER.FIELDS (MESSAGE-ID)"), 10u);
  EXPECT_LT(sent("BODY.PEEK[]<0."), 10u);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

// Servers that keep a folder's numbering only once some client has opened it read-write, and
// until then number it anew at every look: from the first look on, or only once the job has
// synchronised the folders (the numbering it stored is then the lasting one), and again after
// new mail came in. Each folder is opened read-write once each time and its mail is fetched
// once, also over later passes; a server whose numbering holds is never opened read-write.
struct Numbering {
  const char* name;
  bool renumbers;
  bool fromTheStart;
};

void PrintTo(const Numbering& n, std::ostream* out) { *out << n.name; }

class NumberingKeptOnceOpened : public UnsettledServerTest, public ::testing::WithParamInterface<Numbering> {};

TEST_P(NumberingKeptOnceOpened, EachMessageIsFetchedOnceAndTheFolderOpenedReadWriteOnceEachTime) {
  startWithProxy();
  admin->create("Archive");
  admin->create("Lists/dev");
  std::vector<std::uint32_t> inbox, archive;
  for (int i = 0; i < 3; ++i) inbox.push_back(admin->append("INBOX", message(fmt::format("in{}@x", i), "Inbox")));
  for (int i = 0; i < 2; ++i) archive.push_back(admin->append("Archive", message(fmt::format("ar{}@x", i), "Archived")));
  for (int i = 0; i < 2; ++i) admin->append("Lists/dev", message(fmt::format("dev{}@x", i), "Dev list"));
  if (GetParam().renumbers && GetParam().fromTheStart) proxy->renumberUntilSelected();
  // The numbers the proxy made up for a look, kept as a folder's numbering or in its status.
  const std::string madeUp =
      "SELECT COUNT(*) FROM mailboxes WHERE uid_validity >= 4000000000 OR "
      "CAST(substr(status, 1, instr(status, '/') - 1) AS INTEGER) >= 4000000000";
  startSync(shortTimers());
  // What the first pass remembers is the lasting numbering, so the next pass has nothing to do.
  EXPECT_EQ(count(madeUp), 0);
  if (GetParam().renumbers && !GetParam().fromTheStart) proxy->renumberUntilSelected();
  // Another client of the user reads and stars mail meanwhile: a change of flags is no change
  // of numbering.
  admin->store("INBOX", inbox[0], "+FLAGS", "\\Seen");
  admin->store("Archive", archive[1], "+FLAGS", "\\Flagged");
  syncNow();
  admin->store("INBOX", inbox[2], "+FLAGS", "\\Flagged");
  syncNow();
  admin->append("Archive", message("late@x", "Archived later"));
  admin->append("INBOX", message("new@x", "New"));
  // Such servers number a folder anew again once new mail came in while nobody had it open
  // read-write.
  if (GetParam().renumbers) proxy->renumberUntilSelected();
  syncNow();

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 9);
  EXPECT_EQ(fetched("MESSAGE-ID"), 9u) << "headers asked for again";
  EXPECT_EQ(fetched("BODY.PEEK[]<0."), 9u) << "messages fetched again";
  EXPECT_EQ(count(madeUp), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE seen = 1 OR flagged = 1"), 3);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
  auto opened = selects();
  if (!GetParam().renumbers) {
    EXPECT_TRUE(opened.empty()) << opened.begin()->first;
  } else {
    // Once for each time the server numbered the folders anew.
    for (const char* folder : {"INBOX", "Archive", "Lists/dev"}) EXPECT_EQ(opened[folder], 2) << folder;
    for (const auto& [folder, times] : opened) EXPECT_EQ(times, 2) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, NumberingKeptOnceOpened,
                         ::testing::Values(Numbering{"RenumberedFromTheFirstLook", true, true},
                                           Numbering{"RenumberedOnceSynchronised", true, false},
                                           Numbering{"NumberingThatHolds", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
