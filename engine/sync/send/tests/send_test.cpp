// Sending through the loopback SMTP server and filing the copy in Dovecot's Sent folder.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/mime/parse_message.hpp"
#include "../../mailsync/tests/fault_proxy.hpp"
#include "send_fixture.hpp"
#include "sync/send/provider_filing.hpp"
#include "testing/test_support.hpp"

namespace velmora::testing {
namespace {

std::string attachmentMessage() {
  return "From: Carol <carol@example.org>\r\nTo: alice@example.com\r\nSubject: Plan\r\n"
         "Message-ID: <plan@example.org>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
         "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"plan.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcOkw7zDtsOfCg==\r\n--b--\r\n";
}

TEST_F(SendTest, ASentMessageArrivesWholeAndItsCopyIsFiledSeenAndKnown) {
  receive(store(), kSender, inbox, 1, attachmentMessage());
  Draft d{kSender, "Carol <carol@example.org>", "dave@example.net", "Re: Pl\u00e4ne f\u00fcr M\u00e4rz",
          "Looks good.\nSee the attached plan.", std::string(kSender) + "/plan@example.org", "",
          std::string(kSender) + "/plan@example.org"};
  auto ok = syncer->Send(d);
  ASSERT_TRUE(ok) << ok.error().text();

  auto mail = delivered();
  ASSERT_EQ(mail.size(), 1u);
  auto envelope = nlohmann::json::parse(readFile(mail[0].string().substr(0, mail[0].string().size() - 4) + ".json"));
  EXPECT_EQ(envelope["from"], "alice@example.com");
  EXPECT_EQ(envelope["to"], (std::vector<std::string>{"carol@example.org", "dave@example.net"}));
  std::string raw = readFile(mail[0]);
  auto got = parseMessage(raw, std::chrono::system_clock::now());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->subject, "Re: Pl\u00e4ne f\u00fcr M\u00e4rz");
  EXPECT_EQ(got->references, std::vector<std::string>{"plan@example.org"});
  EXPECT_NE(raw.find("\r\nIn-Reply-To: <plan@example.org>\r\n"), std::string::npos);
  ASSERT_EQ(got->attachments.size(), 1u);
  EXPECT_EQ(got->attachments[0].Name, "plan.pdf");
  EXPECT_EQ(got->attachmentContents[0], "%PDF-1.4\n%\xc3\xa4\xc3\xbc\xc3\xb6\xc3\x9f\n");

  // The copy in Sent is the same bytes, seen, and known to the store without a pass.
  ASSERT_TRUE(eventually([&] { return counters.change.load() > 0; }));
  auto copies = folder("Sent");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].raw, raw);
  EXPECT_TRUE(copies[0].has("\\Seen"));
  std::string id = std::string(kSender) + "/" + got->messageId;
  EXPECT_TRUE(storeKnows(id, sent));
  auto conn = store().writer();
  auto seen = conn->one<std::int64_t>("SELECT seen FROM message_locations WHERE message_id = ?", id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 1);
}

TEST_F(SendTest, SendingRemovesTheDraftItWasWrittenIn) {
  Draft d{kSender, "carol@example.org", "", "Soon", "draft text", "", "", ""};
  auto draftId = syncer->SaveDraft(d);
  ASSERT_TRUE(draftId) << draftId.error().text();
  ASSERT_EQ(folder("Drafts").size(), 1u);
  d.draftId = *draftId;
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_TRUE(eventually([&] { return counters.change.load() >= 2; }));
  EXPECT_TRUE(folder("Drafts").empty());
  EXPECT_FALSE(storeHas(*draftId));
  EXPECT_EQ(folder("Sent").size(), 1u);
}

// The server refuses the copy for Sent (the folder the store knows is gone from it): the draft
// the message was written in is then the only record of what went out, and stays.
TEST_F(SendTest, ADraftStaysWhenTheSentCopyCouldNotBeFiled) {
  ASSERT_TRUE(store().DeleteMailbox(sent));
  addMailbox(store(), kSender, "Sent Gone", "sent", 1);
  Draft d{kSender, "carol@example.org", "", "Only here", "draft text", "", "", ""};
  auto draftId = syncer->SaveDraft(d);
  ASSERT_TRUE(draftId) << draftId.error().text();
  d.draftId = *draftId;
  int before = counters.change.load();
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_TRUE(eventually([&] { return counters.change.load() > before; }));
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(folder("Drafts").size(), 1u);
  EXPECT_TRUE(storeHas(*draftId));
}

// The server files the copy in Sent, but by the time the engine looks, Sent is numbered anew
// (another UIDVALIDITY): the UID the server gave no longer names the copy, so nothing shows it
// stands, and the draft stays the record of what went out.
TEST_F(SendTest, ADraftStaysWhenTheSentCopyIsNotSeenToStand) {
  Draft d{kSender, "carol@example.org", "", "Unconfirmed", "draft text", "", "", ""};
  auto draftId = syncer->SaveDraft(d);
  ASSERT_TRUE(draftId) << draftId.error().text();
  d.draftId = *draftId;
  FaultProxy proxy(servers->imapPlainPort());
  proxy.renumberFolder("Sent");
  {
    auto conn = store().writer();
    ASSERT_TRUE(conn->run("UPDATE accounts SET imap = ? WHERE id = ?",
                          fmt::format(R"({{"host":"127.0.0.1","port":{},"security":"none"}})", proxy.port()), kSender));
  }
  int before = counters.change.load();
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_TRUE(eventually([&] { return counters.change.load() > before; }));
  EXPECT_EQ(folder("Sent").size(), 1u);
  EXPECT_EQ(folder("Drafts").size(), 1u);
  EXPECT_TRUE(storeHas(*draftId));
}

struct Refusal {
  const char* label;
  std::string password;
  std::string to;
  std::string sentence;
};

TEST_F(SendTest, RefusalsReachTheCallerAndNothingIsFiled) {
  const Refusal cases[] = {
      {"unknown recipient", "secret", "carol@example.org, reject-me@example.org",
       "localhost didn't accept the message: 550 5.1.1 <reject-me@example.org>: Recipient address rejected: User "
       "unknown"},
      // Refused for now only: the message must not go out without that person either.
      {"greylisted recipient", "secret", "carol@example.org, greylist-me@example.org",
       "localhost didn't accept the message: 451 4.7.1 <greylist-me@example.org>: Recipient address rejected: "
       "Greylisted, try again later"},
      {"too many recipients", "secret", "carol@example.org, crowd-me@example.org",
       "localhost didn't accept the message: 452 4.5.3 Too many recipients"},
      {"failed login", "wrong", "carol@example.org",
       "localhost didn't accept the username or password. Reconnect the account and try again."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keychain->write(kKeychainService, kSender, c.password));
    auto ok = syncer->Send({kSender, c.to, "", "Hi", "x", "", "", ""});
    ASSERT_FALSE(ok) << c.label;
    EXPECT_TRUE(ok.error().is(kProblem)) << c.label;
    EXPECT_EQ(ok.error().text(), c.sentence) << c.label;
  }
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 0u);
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(folder("Sent").empty());
}

// Told while writing, a bare address would read as the recipient's server.
TEST_F(SendTest, AnOutgoingServerThatCannotBeReachedIsNamedAsSuch) {
  net::testing::ClosedPort closed;
  AccountSettings s;
  s.name = "Alice Away";
  s.email = "alice.away@example.com";
  s.username = "alice";
  s.imap = {"localhost", servers->imapTlsPort(), "tls"};
  s.smtp = {"127.0.0.1", closed.port(), "none"};
  Account a{"acc-away", "Alice Away", "alice.away@example.com", "imap", "oklch(0.5 0.11 160)", std::nullopt};
  ASSERT_TRUE(store().CreateAccount(a, s));
  ASSERT_TRUE(keychain->write(kKeychainService, "acc-away", "secret"));

  auto ok = syncer->Send({"acc-away", "carol@example.org", "", "Hi", "x", "", "", ""});
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(kProblem));
  EXPECT_EQ(ok.error().text(), "Couldn't connect to the outgoing mail server (127.0.0.1:" + std::to_string(closed.port()) +
                                   "), so the message wasn't sent. Check your internet connection and try again later.");
  EXPECT_TRUE(delivered().empty());
}

TEST_F(SendTest, AnAccountWithoutSentFolderStillSends) {
  ASSERT_TRUE(store().DeleteMailbox(sent));
  ASSERT_TRUE(syncer->Send({kSender, "carol@example.org", "", "Hi", "x", "", "", ""}));
  ASSERT_TRUE(eventually([&] { return counters.change.load() > 0; }));
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_TRUE(folder("Sent").empty());
}

// A provider whose SMTP service files sent mail itself gets no second copy: Send leaves Sent to
// it, removes the draft, and the account's next pass imports the provider's copy.
TEST_F(SendTest, AProviderThatFilesSentMailItselfGetsNoSecondCopy) {
  SyncerConfig config = servers->config();
  config.selfFilingDomains = {"localhost"};
  syncer = std::make_unique<Syncer>(store(), keychain, counters.callbacks(), false, config);
  Draft d{kSender, "carol@example.org", "", "Filed by the provider", "text", "", "", ""};
  auto draftId = syncer->SaveDraft(d);
  ASSERT_TRUE(draftId) << draftId.error().text();
  d.draftId = *draftId;
  int before = counters.change.load();
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_EQ(delivered().size(), 1u);
  std::string raw = readFile(delivered()[0]);
  // The provider's own copy, as its SMTP service files it.
  {
    auto c = login();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->append("Sent", {"\\Seen"}, "", raw));
    (void)(*c)->logout();
  }
  ASSERT_TRUE(eventually([&] { return counters.change.load() > before; }));
  // The change is told from inside the send's task, which counts as running until it returns;
  // nothing else is left running (the account was never started).
  EXPECT_TRUE(eventually([&] { return SyncerProbe::tasks(*syncer) == 0; }));
  EXPECT_TRUE(folder("Drafts").empty());
  auto copies = folder("Sent");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].raw, raw);

  auto got = parseMessage(raw, std::chrono::system_clock::now());
  ASSERT_TRUE(got) << got.error().text();
  std::string id = std::string(kSender) + "/" + got->messageId;
  syncer->Start(kSender);
  ASSERT_TRUE(eventually([&] { return storeKnows(id, sent); }));
  auto conn = store().writer();
  EXPECT_EQ(conn->one<std::int64_t>("SELECT COUNT(*) FROM message_locations WHERE message_id = ?", id).value_or(-1), 1);
  EXPECT_EQ(folder("Sent").size(), 1u);
}

// A server that keeps every folder below "INBOX." and marks none as Sent or Drafts: the
// account's first folder pass finds them there by their names, and sending and drafts use them.
class InboxPrefixSendTest : public SendTest {
 protected:
  imap::testing::DovecotOptions serverOptions() const override { return imap::testing::inboxPrefixLayout(); }
  void addFolders() override {
    syncer->Start(kSender);
    ASSERT_TRUE(eventually([&] { return syncer->cycles() >= 1; }));
    auto conn = store().writer();
    for (auto [role, id] : {std::pair{"inbox", &inbox}, {"sent", &sent}, {"drafts", &drafts}}) {
      auto found = conn->one<std::string>("SELECT id FROM mailboxes WHERE account_id = ? AND role = ?", kSender, role);
      ASSERT_TRUE(found) << "no " << role << " folder";
      *id = *found;
    }
  }
};

TEST_F(InboxPrefixSendTest, TheCopyOfSentMailAndTheDraftGoBelowTheInbox) {
  EXPECT_EQ(sent, std::string(kSender) + "/INBOX.Sent");
  EXPECT_EQ(drafts, std::string(kSender) + "/INBOX.Drafts");
  Draft d{kSender, "carol@example.org", "", "Below the inbox", "draft text", "", "", ""};
  auto draftId = syncer->SaveDraft(d);
  ASSERT_TRUE(draftId) << draftId.error().text();
  ASSERT_EQ(folder("INBOX.Drafts").size(), 1u);
  EXPECT_TRUE(storeKnows(*draftId, drafts));
  d.draftId = *draftId;
  ASSERT_TRUE(syncer->Send(d));
  ASSERT_EQ(delivered().size(), 1u);
  ASSERT_TRUE(eventually([&] { return folder("INBOX.Sent").size() == 1; }));
  // SMTP ends the message with the line break it must end in; the rest is the same bytes.
  EXPECT_TRUE(readFile(delivered()[0]).starts_with(folder("INBOX.Sent")[0].raw));
  EXPECT_TRUE(folder("INBOX.Drafts").empty());
}

TEST(ProviderFiling, ProvidersThatFileSentMailThemselves) {
  const std::pair<const char*, bool> cases[] = {
      {"smtp.gmail.com", true},     {"SMTP.GMAIL.COM", true},   {"gmail.com", true},
      {"smtp.googlemail.com", true}, {"smtp-mail.outlook.com", true}, {"smtp.office365.com", true},
      {"a.b.office365.com", true},  {"notgmail.com", false},     {"gmail.com.example.net", false},
      {"smtp.example.com", false},  {"localhost", false},        {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(savesSentItself(host), want) << host;
}

}  // namespace
}  // namespace velmora::testing
