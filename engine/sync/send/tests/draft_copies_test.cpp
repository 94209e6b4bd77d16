// Drafts on a real Dovecot beside other copies of the same message: a draft deleted, replaced or
// sent takes only its Drafts copy with it, from the server and from the store, so the same
// message in the INBOX (byte for byte, or a look-alike the store shows as one with it) stays
// listed, searchable and unread at once. Drafts and sent mail go to the folders the server
// marks \Drafts and \Sent. A draft whose expunge the server refuses keeps no \Deleted mark, and
// the user is told what the server holds.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "../../mailsync/tests/fault_proxy.hpp"
#include "send_fixture.hpp"
#include "testing/test_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFigures =
    "From: Carol <carol@example.org>\r\nTo: alice@example.com\r\nSubject: Quarterly figures\r\n"
    "Message-ID: <q1@example.org>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\n";

std::string inboxMessage() { return std::string(kFigures) + "The figures are in: marzipan sales doubled.\r\n"; }
// The same Message-ID, Date, sender and subject with another body: a copy another client changed.
std::string lookAlike() { return std::string(kFigures) + "The figures are in.\r\n"; }

Draft draftOf(std::string subject, std::string replaces) {
  return {kSender, "carol@example.org", "", std::move(subject), "text", "", std::move(replaces), ""};
}

class DraftsBeside : public SendTest {
 protected:
  std::size_t serverCopiesOfFigures(const std::string& path) {
    std::size_t n = 0;
    for (const auto& m : folder(path, true))
      if (m.raw.find("<q1@example.org>") != std::string::npos) ++n;
    return n;
  }
};

// ---- a draft that goes while the same message stands in the INBOX ----

enum class DraftGoes { deleted, replaced, sent };

struct Beside {
  const char* name;
  DraftGoes how;
  bool sameBytes;  // the Drafts copy is the INBOX message byte for byte; otherwise a look-alike
  bool busy;       // the sync runs while another client reads and stars other mail and mail arrives
};

void PrintTo(const Beside& c, std::ostream* out) { *out << c.name; }

class DraftBesideInbox : public DraftsBeside, public ::testing::WithParamInterface<Beside> {
 protected:
  void TearDown() override {
    phone = {};
    DraftsBeside::TearDown();
  }
  // Another mail client of the user: every tenth of a second it reads or stars another message
  // of the INBOX, and every fourth time new mail arrives; the account's sync runs all along.
  void busyAccount() {
    auto c = login();
    ASSERT_TRUE(c) << c.error().text();
    std::uint32_t lunch = place("INBOX", inbox, "From: Dan <dan@example.org>\r\nSubject: Lunch\r\n"
                                                "Message-ID: <lunch@example.org>\r\n\r\nFriday?\r\n", false);
    syncer->Start(kSender);
    ASSERT_TRUE(eventually([&] { return syncer->cycles() >= 1; })) << "the first pass";
    phone = std::jthread([client = std::shared_ptr<imap::Client>(std::move(*c)), lunch](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any pace;
      if (!client->select("INBOX", false)) return;
      for (int i = 0; !stop.stop_requested(); ++i) {
        (void)client->uidStore(std::to_string(lunch), i % 2 ? "-FLAGS" : "+FLAGS", {i % 4 < 2 ? "\\Seen" : "\\Flagged"});
        if (i % 4 == 3)
          (void)client->append("INBOX", {}, "",
                               fmt::format("From: news@example.org\r\nSubject: News {}\r\nMessage-ID: <news{}@example.org>"
                                           "\r\n\r\nmore\r\n",
                                           i, i));
        std::unique_lock lock(mu);
        pace.wait_for(lock, stop, 100ms, [] { return false; });
      }
      (void)client->logout();
    });
  }
  std::jthread phone;
};

TEST_P(DraftBesideInbox, OnlyTheDraftsCopyGoesAndTheInboxOneStaysListedSearchableAndUnread) {
  const auto& c = GetParam();
  place("INBOX", inbox, inboxMessage(), false);
  place("Drafts", drafts, c.sameBytes ? inboxMessage() : lookAlike(), true);
  std::string inboxId = messageIn(inbox), draftId = messageIn(drafts);
  ASSERT_FALSE(inboxId.empty());
  ASSERT_FALSE(draftId.empty());
  if (c.busy) busyAccount();

  switch (c.how) {
    case DraftGoes::deleted: {
      auto deleted = syncer->DeleteDraft(draftId);
      ASSERT_TRUE(deleted) << deleted.error().text();
      break;
    }
    case DraftGoes::replaced: {
      auto saved = syncer->SaveDraft(draftOf("Quarterly figures, my answer", draftId));
      ASSERT_TRUE(saved) << saved.error().text();
      break;
    }
    case DraftGoes::sent: {
      ASSERT_TRUE(syncer->Send(draftOf("Quarterly figures, my answer", draftId)));
      // The draft goes in the background, after the Sent copy is filed.
      ASSERT_TRUE(eventually([&] { return !storeKnows(draftId, drafts); })) << "the draft to go";
      break;
    }
  }

  // At once, with no pass in between: the INBOX copy is where it was, on the server and here.
  EXPECT_TRUE(storeKnows(inboxId, inbox));
  EXPECT_FALSE(storeKnows(draftId, drafts));
  auto inInbox = listed(inbox);
  auto figures = std::find_if(inInbox.begin(), inInbox.end(),
                              [](const Thread& t) { return t.subject == "Quarterly figures"; });
  ASSERT_NE(figures, inInbox.end()) << "the INBOX no longer lists the message";
  EXPECT_TRUE(figures->unread);
  EXPECT_EQ(figures->mailboxIds, std::vector<std::string>{inbox});
  auto found = listed(inbox, "marzipan");
  ASSERT_EQ(found.size(), 1u) << "the message is no longer found by its words";
  EXPECT_EQ(found[0].id, figures->id);
  for (const auto& t : listed(drafts)) EXPECT_NE(t.subject, "Quarterly figures");

  EXPECT_EQ(serverCopiesOfFigures("INBOX"), 1u);
  EXPECT_EQ(serverCopiesOfFigures("Drafts"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Draft, DraftBesideInbox,
    ::testing::Values(Beside{"DeletedSameBytes", DraftGoes::deleted, true, false},
                      Beside{"DeletedLookAlike", DraftGoes::deleted, false, false},
                      Beside{"ReplacedSameBytes", DraftGoes::replaced, true, false},
                      Beside{"ReplacedLookAlike", DraftGoes::replaced, false, false},
                      Beside{"SentSameBytes", DraftGoes::sent, true, false},
                      Beside{"SentLookAlike", DraftGoes::sent, false, false},
                      Beside{"DeletedLookAlikeOnABusyAccount", DraftGoes::deleted, false, true},
                      Beside{"ReplacedSameBytesOnABusyAccount", DraftGoes::replaced, true, true},
                      Beside{"SentLookAlikeOnABusyAccount", DraftGoes::sent, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the folders a draft and a Sent copy go to ----

struct Marking {
  const char* name;
  std::vector<std::pair<std::string, std::string>> folders;  // made on the server: name, special use
  std::string draftsPath, sentPath;                           // where the draft and the Sent copy go
  std::vector<std::string> untouched;                         // folders that get nothing
};

void PrintTo(const Marking& c, std::ostream* out) { *out << c.name; }

class MarkedFolders : public SendTest, public ::testing::WithParamInterface<Marking> {
 protected:
  imap::testing::DovecotOptions serverOptions() const override {
    imap::testing::DovecotOptions options;
    options.folders = GetParam().folders;
    return options;
  }
  // The roles are the ones the account's own folder pass gives the server's folders.
  void addFolders() override {
    syncer->Start(kSender);
    ASSERT_TRUE(eventually([&] { return syncer->cycles() >= 1; })) << "the first pass";
  }
};

TEST_P(MarkedFolders, ADraftAndASentCopyGoWhereTheServerMarksAndNowhereElse) {
  const auto& c = GetParam();
  auto draftId = syncer->SaveDraft(draftOf("Plans", ""));
  ASSERT_TRUE(draftId) << draftId.error().text();
  ASSERT_EQ(folder(c.draftsPath).size(), 1u);

  Draft d = draftOf("Plans", *draftId);
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_TRUE(eventually([&] { return !storeHas(*draftId); })) << "the draft to go";
  EXPECT_TRUE(folder(c.draftsPath).empty());
  auto copies = folder(c.sentPath);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].raw.find("Subject: Plans"), std::string::npos);
  for (const auto& path : c.untouched) EXPECT_TRUE(folder(path, true).empty()) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MarkedFolders,
    ::testing::Values(Marking{"MarkedBesideNamed",
                              {{"Drafts", ""}, {"Entwürfe", "\\Drafts"}, {"Gesendete Objekte", "\\Sent"}, {"Sent", ""}},
                              "Entwürfe",
                              "Gesendete Objekte",
                              {"Drafts", "Sent"}},
                      Marking{"OnlyNamed", {{"Drafts", ""}, {"Sent", ""}}, "Drafts", "Sent", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a draft whose expunge the server refuses ----

struct Refusal {
  const char* name;
  bool markStays;  // the server also refuses to take the \Deleted mark off again
  std::string told;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class RefusedDraftExpunge : public DraftsBeside, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    DraftsBeside::SetUp();
    proxy = std::make_unique<FaultProxy>(servers->imapPlainPort());
    auto conn = store().writer();
    ASSERT_TRUE(conn->run("UPDATE accounts SET imap = ? WHERE id = ?",
                          fmt::format(R"({{"host":"127.0.0.1","port":{},"security":"none"}})", proxy->port()),
                          kSender));
  }
  std::unique_ptr<FaultProxy> proxy;
};

TEST_P(RefusedDraftExpunge, TheDraftKeepsNoDeletedMarkOrTheUserIsToldItIsMarked) {
  const auto& c = GetParam();
  auto id = syncer->SaveDraft(draftOf("Keep me", ""));
  ASSERT_TRUE(id) << id.error().text();
  proxy->refuse("UID EXPUNGE", 1, "NO [CANNOT] expunge refused by the test");
  if (c.markStays) proxy->refuse("-FLAGS", 1, "NO [CANNOT] unmark refused by the test");

  auto deleted = syncer->DeleteDraft(*id);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is(kProblem));
  EXPECT_EQ(deleted.error().text(), c.told);
  auto copies = folder("Drafts", true);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].has("\\Deleted"), c.markStays);
  // The store shows the draft exactly while the server keeps it unmarked.
  EXPECT_EQ(storeKnows(*id, drafts), !c.markStays);
}

INSTANTIATE_TEST_SUITE_P(
    Draft, RefusedDraftExpunge,
    ::testing::Values(
        Refusal{"UnmarkedAgain", false,
                "The server refused to delete the draft and said “[CANNOT] expunge refused by the test”, so it's "
                "still in Drafts. Try again later, or delete it with your provider's webmail if the server keeps "
                "refusing."},
        Refusal{"MarkStays", true,
                "The server only marked the draft for deletion and said “[CANNOT] expunge refused by the test”: "
                "it's gone from Drafts once a mail app cleans up the folder."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
