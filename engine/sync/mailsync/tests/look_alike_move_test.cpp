// Moves on a server without MOVE, laid out below "INBOX.", into a folder that already holds a
// look-alike of the message: one Message-ID, Date, sender and subject, another body (a copy
// whose attachment another client removed, a report sent twice in one second). The store shows
// the two as one message; the move must copy the INBOX message all the same and expunge it only
// once its own copy stands, whatever cuts the line on the way. Afterwards both bodies are on the
// server, each once, and nothing is left marked \Deleted.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "busy_phone.hpp"
#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const char* kMine = "The figures for the board, final.\r\n";
const char* kTheirs = "The figures for the board, draft.\r\n";
const char* kRefused = "NO [CANNOT] refused by the test";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One message with the Message-ID of the test's message on the server: its body, and whether
// it is marked \Deleted.
struct Held {
  std::string body;
  bool deleted = false;
  bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* out) { *out << (h.deleted ? "deleted " : "") << h.body; }

class LookAlike : public SyncTest {
 protected:
  void start(const std::string& folder) {
    this->folder = folder;
    startServer(imap::testing::inboxPrefixLayout());
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
    admin->create("INBOX.Archive");
    admin->append(folder, message("q1@x", "Quarterly figures", "Bob <bob@example.com>", "", kTheirs));
    admin->append("INBOX", message("q1@x", "Quarterly figures", "Bob <bob@example.com>", "", kMine));
    lunch = admin->append("INBOX", message("other@x", "Lunch on Friday"));
    startSync(shortTimers());
    thread = threadOf("q1@x");
    ASSERT_FALSE(thread.empty());
    // The store shows the two as one message: what the move must not take for proof.
    ASSERT_EQ(count("SELECT COUNT(*) FROM message_locations ml JOIN messages m ON m.id = ml.message_id "
                    "WHERE m.thread_id = '" + thread + "'"),
              2);
  }

  void TearDown() override {
    phone = {};
    SyncTest::TearDown();
  }

  void busyPhone() { phone = velmora::testing::busyPhone(dovecot->plainPort(), "INBOX", lunch); }

  void moveAndWait(const std::string& destination) {
    ASSERT_TRUE(dir.store->Move(thread, destination));
    waitFor(
        [&] {
          syncer->Wake(kAccount);
          return count("SELECT COUNT(*) FROM pending_changes") == 0;
        },
        "the move to be done or given up");
  }

  // The messages of the test's Message-ID in a folder, sorted.
  std::vector<Held> held(const std::string& path) {
    std::vector<Held> out;
    admin->select(path);
    auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] BODY.PEEK[TEXT])");
    EXPECT_TRUE(fetched) << fetched.error().text();
    if (!fetched) return out;
    for (const auto& m : *fetched) {
      if (m.sections.size() < 2 || m.sections[0].bytes.find("<q1@x>") == std::string::npos) continue;
      auto flags = m.flags.value_or(std::vector<std::string>{});
      out.push_back({m.sections[1].bytes, std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end()});
    }
    std::sort(out.begin(), out.end(), [](const Held& a, const Held& b) { return a.body < b.body; });
    return out;
  }

  // The move is done: the INBOX holds none of the two, the destination both bodies once each,
  // none marked \Deleted.
  void expectMovedWithBothBodies() {
    EXPECT_EQ(held("INBOX"), std::vector<Held>{});
    std::vector<Held> both{{kMine, false}, {kTheirs, false}};
    std::sort(both.begin(), both.end(), [](const Held& a, const Held& b) { return a.body < b.body; });
    EXPECT_EQ(held(folder), both);
  }

  std::unique_ptr<FaultProxy> proxy;
  std::jthread phone;
  std::uint32_t lunch = 0;
  std::string thread, folder;
};

struct Case {
  const char* name;
  const char* destination;  // where the user moves the conversation
  const char* folder;       // that folder on the server
  bool busy;                // another client of the user reads and stars other mail all along
  // Armed before the move: a cut of the line at the COPY (the server copies, its answer is
  // lost) or at the expunge (the original is marked \Deleted, the expunge never reaches the server).
  const char* cutAt;
  bool forward;  // whether the command the line is cut at reaches the server
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LookAlikeMove : public LookAlike, public ::testing::WithParamInterface<Case> {};

TEST_P(LookAlikeMove, CopiesTheMessageAndExpungesItOnlyOnceItsOwnCopyStands) {
  const auto& c = GetParam();
  start(c.folder);
  if (c.busy) busyPhone();
  if (c.cutAt) proxy->onClient(c.cutAt, c.forward, 100ms);
  moveAndWait(c.destination);
  if (c.cutAt) {
    ASSERT_TRUE(proxy->fired());
  }
  syncNow();
  expectMovedWithBothBodies();
  EXPECT_EQ(occurrences(proxy->clientLog(), " UID COPY "), 1) << "the message was copied twice, or never";
  // Another client's expunge of both folders changes nothing.
  admin->expungeMarked("INBOX");
  admin->expungeMarked(c.folder);
  expectMovedWithBothBodies();
  phone = {};
  syncNow();
  EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{box(c.folder)});
}

INSTANTIATE_TEST_SUITE_P(
    Moves, LookAlikeMove,
    ::testing::Values(Case{"Archive", "archive", "INBOX.Archive", false, nullptr, false},
                      Case{"TrashOnABusyAccount", "trash", "INBOX.Trash", true, nullptr, false},
                      Case{"ArchiveAfterTheCopysAnswerWasLost", "archive", "INBOX.Archive", false, "UID COPY", true},
                      Case{"TrashAfterTheCopysAnswerWasLostOnABusyAccount", "trash", "INBOX.Trash", true, "UID COPY",
                           true},
                      Case{"ArchiveCutBetweenTheMarkAndTheExpunge", "archive", "INBOX.Archive", false, "UID EXPUNGE",
                           false},
                      Case{"TrashCutBetweenTheMarkAndTheExpungeOnABusyAccount", "trash", "INBOX.Trash", true,
                           "UID EXPUNGE", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A destination the server no longer has, beside a look-alike the store still knows there: the
// first push after a start, before any pass, gives the move up at once as going to a folder that
// is gone, and the INBOX message stays.
TEST_F(LookAlike, ADestinationGoneFromTheServerIsToldAtOnce) {
  start("INBOX.Archive");
  syncer.reset();
  ASSERT_TRUE(dir.store->Move(thread, "archive"));
  admin->remove("INBOX.Archive");
  restartSync(shortTimers());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0) << "the move waited for a pass";
  auto shown = syncer->Progress(kAccount).value_or(SyncProgress{});
  EXPECT_THAT(shown.error, HasSubstr("the archive folder no longer exists on the server"));
  EXPECT_EQ(held("INBOX"), (std::vector<Held>{{kMine, false}}));
}

// The account's line once a move is given up with the original marked \Deleted in the INBOX,
// which the server would not unmark: it says so, not that the conversation stays in the INBOX
// and the archive (where only the look-alike is).
class MarkedOriginal : public LookAlike {
 protected:
  void expectToldMarked() {
    SyncProgress shown;
    waitFor(
        [&] {
          shown = syncer->Progress(kAccount).value_or(SyncProgress{});
          return shown.error.find("was not moved") != std::string::npos;
        },
        "the account to tell the move was given up");
    EXPECT_THAT(shown.error, HasSubstr("“Quarterly figures” was not moved to the archive"));
    EXPECT_THAT(shown.error, HasSubstr("Its messages in the folder it was to leave are marked as deleted on the "
                                       "server, which wouldn't take that mark off"));
    EXPECT_THAT(shown.error, ::testing::Not(HasSubstr("stays in")));
    // Nothing of the message is lost meanwhile.
    EXPECT_EQ(held("INBOX"), (std::vector<Held>{{kMine, true}}));
  }
};

// Another client marked the original \Deleted; the server refuses to take the mark off before
// the copy, at every try.
TEST_F(MarkedOriginal, BeforeTheCopy) {
  start("INBOX.Archive");
  proxy->refuse("-FLAGS.SILENT (\\Deleted)", 1000, kRefused, std::nullopt, "INBOX");
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    ASSERT_TRUE(dir.store->Move(thread, "archive"));
    admin->store("INBOX", admin->uids("INBOX").front(), "+FLAGS.SILENT", "\\Deleted");
  }
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return count("SELECT COUNT(*) FROM pending_changes") == 0;
      },
      "the move to be given up");
  expectToldMarked();
  EXPECT_EQ(held("INBOX.Archive"), (std::vector<Held>{{kTheirs, false}}));
}

// The server refuses the expunge, then to take the mark off the original again: its copy stays,
// and once the server lets expunges through the move is finished by the original's UID.
TEST_F(MarkedOriginal, AfterTheCopy) {
  start("INBOX.Archive");
  proxy->refuse("UID EXPUNGE", 1000, kRefused);
  // The mark is taken off before the copy as ever; from the copy on, the server refuses to.
  proxy->hold("UID COPY");
  std::jthread server([&](std::stop_token stop) {
    if (!proxy->waitUntilHolding(stop)) return;
    proxy->refuse("-FLAGS.SILENT (\\Deleted)", 1000, kRefused, std::nullopt, "INBOX");
    proxy->release();
  });
  moveAndWait("archive");
  server = {};
  expectToldMarked();
  std::vector<Held> both{{kMine, false}, {kTheirs, false}};
  std::sort(both.begin(), both.end(), [](const Held& a, const Held& b) { return a.body < b.body; });
  EXPECT_EQ(held("INBOX.Archive"), both);
  proxy->endRefusals();
  syncNow();
  expectMovedWithBothBodies();
}

}  // namespace
