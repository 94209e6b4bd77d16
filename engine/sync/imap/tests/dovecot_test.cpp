// The client against a real IMAP server: login in every form, TLS refusals and every command
// the engine uses, on a Dovecot started by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dovecot_server.hpp"
#include "sync/imap/bounded_fetch.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/link.hpp"
#include "sync/imap/login.hpp"

using namespace velmora;
using namespace velmora::imap;
using namespace std::chrono_literals;
using velmora::imap::testing::DovecotServer;
namespace nt = velmora::net::testing;

namespace {

// Line breaks are CRLF throughout, so a fetched body can be compared byte for byte with what was
// appended. bodyBytes counts only the run of 'b', not the line break after it.
std::string message(const std::string& id, const std::string& subject, size_t bodyBytes = 10) {
  return "From: Ann <ann@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         ">\r\n\r\n" + std::string(bodyBytes, 'b') + "\r\n";
}

// Gives each test its own Dovecot with empty mailboxes, which is why tests can rely on exact UIDs
// and message counts.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call is made here and not in a constructor, where the override of a derived fixture
    // would not yet be in effect. If the start fails, the fatal assertion below keeps the test
    // body from running.
    auto s = DovecotServer::start(options());
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  virtual imap::testing::DovecotOptions options() { return {}; }

  ImapConfig config() {
    ImapConfig c;
    c.trust.caFile = server_->caFile();
    c.timeouts.establish = 20s;
    c.timeouts.login = 20s;
    c.timeouts.stall = 20s;
    return c;
  }
  // The host written here comes back in the refusal text that the wrong password test compares in
  // full.
  ImapServer tls() { return {"localhost", server_->tlsPort(), "tls"}; }
  ImapServer starttls() { return {"127.0.0.1", server_->plainPort(), "starttls"}; }

  // Gives null after recording a failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers must therefore assert the pointer before using it.
  std::unique_ptr<Client> connect(UnsolicitedHandler handler = {}, const std::string& user = "alice",
                                  const std::string& password = "secret") {
    auto c = loginIMAP(tls(), user, password, std::move(handler), nullptr, config());
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<DovecotServer> server_;
};

TEST_F(DovecotTest, PasswordLoginOverImplicitTlsAndStarttls) {
  for (auto srv : {tls(), starttls()}) {
    auto c = loginIMAP(srv, "alice", "secret", {}, nullptr, config());
    ASSERT_TRUE(c) << c.error().text();
    // The starttls connection begins as plain text, so this also shows that the upgrade took place
    // before the login was done.
    EXPECT_TRUE((*c)->connection().isTls());
    EXPECT_TRUE((*c)->has("IDLE"));
    EXPECT_TRUE((*c)->has("CONDSTORE"));
    EXPECT_TRUE((*c)->logout());
  }
}

TEST_F(DovecotTest, PasswordWithQuotesBackslashAndBlanksIsSentSafely) {
  // In an IMAP quoted string a quote or backslash needs a backslash before it, and a blank would
  // end an unquoted word. The login succeeds only if the server recovers exactly the characters in
  // its user file.
  auto c = loginIMAP(tls(), "carol", DovecotServer::carolPassword(), {}, nullptr, config());
  ASSERT_TRUE(c) << c.error().text();
}

TEST_F(DovecotTest, WrongPasswordIsTheNotAcceptedProblem) {
  auto c = loginIMAP(tls(), "alice", "wrong", {}, nullptr, config());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kProblem));
  EXPECT_EQ(c.error().text(),
            "localhost didn't accept the username or password. Reconnect the account and try again.");
  // A line break in the password travels as a literal and cannot start a second command.
  auto injected = loginIMAP(tls(), "alice", "x\r\nv9 LOGIN alice secret", {}, nullptr, config());
  // The text after the line break carries alice's correct password, so it could log in if the
  // server read it as a command of its own.
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().text().find("didn't accept") != std::string::npos) << injected.error().text();
}

TEST_F(DovecotTest, Xoauth2LoginWithTokenAndRefusedToken) {
  net::xoauth2 good("bob", DovecotServer::bobToken());
  // User and password stay empty because the mechanism object carries both the name and the token.
  auto c = loginIMAP(tls(), "", "", {}, &good, config());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)->noop());

  // The server answers a bad token with an error challenge; the empty answer lets it say NO.
  net::xoauth2 bad("bob", "not-the-token");
  auto refused = loginIMAP(tls(), "", "", {}, &bad, config());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().find("didn't accept") != std::string::npos) << refused.error().text();
}

TEST_F(DovecotTest, UntrustedCertificateIsRefused) {
  nt::TempDir other;
  auto foreign = nt::makeTestPki(other.path());
  ASSERT_TRUE(foreign);
  // The server and the credentials stay as in the passing tests and only the trusted CA changes,
  // so the refusal comes from the certificate check. It must hold for both ways of reaching TLS.
  ImapConfig c = config();
  c.trust.caFile = foreign->caFile;
  for (auto srv : {tls(), starttls()}) {
    auto r = loginIMAP(srv, "alice", "secret", {}, nullptr, c);
    ASSERT_FALSE(r);
    // A search limited to position 0 is a prefix test: the failure must read as a connection
    // problem, not as a refused password.
    EXPECT_TRUE(r.error().text().rfind("Couldn't connect to ", 0) == 0) << r.error().text();
  }
}

// One long walk through a single mailbox, where each block depends on the state left by the one
// before. The first three appends get UIDs 1 to 3, and the later m4 gets 4 because UIDs are not
// reused after the move.
TEST_F(DovecotTest, AppendSearchFetchStoreCopyMoveExpunge) {
  auto c = connect();
  ASSERT_TRUE(c);
  for (int i = 1; i <= 3; ++i) {
    auto a = c->append("INBOX", {"\\Seen"}, "", message("m" + std::to_string(i) + "@example.com", "Hi"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(a->hasUids);
    EXPECT_EQ(a->destUids.count(), 1u);
  }
  auto st = c->status("INBOX");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->messages, 3u);
  // All three messages were appended with \Seen, so none counts as unseen.
  EXPECT_EQ(st->unseen, 0u);
  EXPECT_TRUE(st->highestModseq.has_value());

  auto sel = c->select("INBOX", false);
  ASSERT_TRUE(sel) << sel.error().text();
  EXPECT_EQ(sel->exists, 3u);
  EXPECT_NE(sel->uidValidity, 0u);
  EXPECT_GT(sel->highestModseq, 0u);

  auto all = c->uidSearch("UNDELETED");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->numbers, (std::vector<uint32_t>{1, 2, 3}));
  // The star stands for the highest UID in use, here 3, so the range holds one message.
  auto above = c->uidSearch("UID 3:* UNDELETED");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->numbers, (std::vector<uint32_t>{3}));

  auto headers = boundedFetch(*c, "1:3", kHeaderFetchItems, kHeaderFetchLimits);
  ASSERT_TRUE(headers.status) << headers.status.error().text();
  ASSERT_EQ(headers.messages.size(), 3u);
  // The section ends with the blank line that closes a header, hence the doubled line break.
  EXPECT_EQ(headers.messages[0].sections.at(0).bytes, "Message-ID: <m1@example.com>\r\n\r\n");
  EXPECT_GT(headers.messages[0].rfc822Size, 0u);

  auto bodies = boundedFetch(*c, "2", kBodyFetchItems, kBodyFetchLimits);
  ASSERT_TRUE(bodies.status) << bodies.status.error().text();
  ASSERT_EQ(bodies.messages.size(), 1u);
  EXPECT_EQ(bodies.messages[0].sections.at(0).bytes, message("m2@example.com", "Hi"));
  EXPECT_FALSE(bodies.messages[0].internalDate.empty());

  ASSERT_TRUE(c->uidStore("1:2", "-FLAGS.SILENT", {"\\Seen"}));
  ASSERT_TRUE(c->uidStore("2", "+FLAGS.SILENT", {"\\Flagged"}));
  // The modification sequence from the SELECT is the baseline. UID 1 lost \Seen, UID 2 lost \Seen
  // and gained \Flagged, and UID 3 was not touched, so two messages are expected.
  auto changed = c->uidFetch("1:*", "(FLAGS UID)", sel->highestModseq);
  ASSERT_TRUE(changed) << changed.error().text();
  ASSERT_EQ(changed->size(), 2u);  // only what changed since the SELECT
  for (auto& f : *changed) {
    ASSERT_TRUE(f.flags);
    bool flagged = std::find(f.flags->begin(), f.flags->end(), "\\Flagged") != f.flags->end();
    EXPECT_EQ(flagged, *f.uid == 2);
  }

  ASSERT_TRUE(c->create("Archive"));
  auto copied = c->uidCopy("1", "Archive");
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_TRUE(copied->hasUids);
  // Only the source side is compared by value; the destination UIDs are numbered by Archive
  // itself.
  auto pair = pairMovedUids(copied->sourceUids, copied->destUids, 100);
  EXPECT_TRUE(pair.complete);
  EXPECT_EQ(pair.source, (std::vector<uint32_t>{1}));

  auto moved = c->uidMove("2:3", "Archive");
  ASSERT_TRUE(moved) << moved.error().text();
  auto mp = pairMovedUids(moved->sourceUids, moved->destUids, 100);
  EXPECT_TRUE(mp.complete);
  EXPECT_EQ(mp.source, (std::vector<uint32_t>{2, 3}));

  // UID EXPUNGE removes exactly the given UIDs, not every message marked deleted.
  ASSERT_TRUE(c->append("INBOX", {}, "", message("m4@example.com", "Hi")));
  auto sel2 = c->select("INBOX", false);
  ASSERT_TRUE(sel2);
  ASSERT_TRUE(c->uidStore("1,4", "+FLAGS.SILENT", {"\\Deleted"}));
  // UID 1 is still in INBOX because it was copied, not moved. Both 1 and 4 are marked deleted, so
  // a plain EXPUNGE would leave nothing, while this one must leave 4.
  ASSERT_TRUE(c->uidExpunge("1"));
  auto left = c->uidSearch("ALL");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->numbers, (std::vector<uint32_t>{4}));

  auto refused = c->uidCopy("4", "No Such Folder");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isRefusal(refused.error()));
  // The server's TRYCREATE code has to survive as a kind of its own, so that a missing folder can
  // be told from other refusals and from a lost connection.
  EXPECT_TRUE(refused.error().is(kTryCreate));
  EXPECT_FALSE(refused.error().is(kConnectionFailed));
  EXPECT_TRUE(c->noop());  // a refusal leaves the connection usable
}

TEST_F(DovecotTest, FolderNamesRoundTripAndSpecialUseRoles) {
  auto c = connect();
  ASSERT_TRUE(c);
  // An ampersand starts an encoded run in IMAP's modified UTF-7, and the name also holds a
  // non-ASCII letter, blanks and quotes. It must come back from LIST unchanged.
  const std::string odd = "Entw\xc3\xbc" "rfe \"& Co\"";
  ASSERT_TRUE(c->create(odd));
  // The length is given because a view made from the literal alone would stop at the NUL and name
  // the valid folder "bad".
  EXPECT_FALSE(c->create(std::string_view("bad\0name", 8)));  // never reaches the server
  auto folders = c->list();
  ASSERT_TRUE(folders) << folders.error().text();
  bool sawOdd = false, sawSent = false;
  for (auto& f : *folders) {
    if (f.name == odd) sawOdd = true;
    if (f.name == "Sent") {
      // Finding the name is not enough: the flag becomes true only if the folder also carries the
      // attribute.
      sawSent = std::find(f.attributes.begin(), f.attributes.end(), "\\Sent") != f.attributes.end();
      EXPECT_EQ(f.delimiter, "/");
    }
  }
  EXPECT_TRUE(sawOdd);
  EXPECT_TRUE(sawSent);
  auto st = c->status(odd);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->messages, 0u);
  auto ex = c->select(odd, true);
  ASSERT_TRUE(ex) << ex.error().text();
  EXPECT_TRUE(ex->readOnly);
}

// NAMESPACE tells where the user's folders are: at the top, or below "INBOX." on a server that
// keeps them there; a server that does not offer the command is not asked.
TEST_F(DovecotTest, PersonalNamespaceOfEachLayout) {
  struct Case {
    imap::testing::DovecotOptions options;
    std::vector<std::pair<std::string, std::string>> personal;  // prefix, delimiter
    std::vector<std::string> folders;                           // LIST, in path order
  };
  const Case cases[] = {
      {{}, {{"", "/"}}, {"INBOX", "Sent", "Trash"}},
      {imap::testing::inboxPrefixLayout(), {{"INBOX.", "."}}, {"INBOX", "INBOX.Drafts", "INBOX.Sent", "INBOX.Trash"}},
      {{.capability = "IMAP4rev1 LITERAL+", .users = {}}, {}, {"INBOX", "Sent", "Trash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders.back());
    auto s = DovecotServer::start(c.options);
    ASSERT_TRUE(s) << s.error().text();
    // Replacing the pointer stops the server from SetUp or from the case before. The client of
    // that case was local to the loop body, so it is already gone.
    server_ = std::move(*s);
    auto client = connect();
    ASSERT_TRUE(client);
    auto spaces = client->personalNamespaces();
    ASSERT_TRUE(spaces) << spaces.error().text();
    std::vector<std::pair<std::string, std::string>> personal;
    for (const auto& e : *spaces) personal.emplace_back(e.prefix, e.delimiter);
    // In the last case NAMESPACE is not among the capabilities, and the call must succeed with an
    // empty list rather than fail.
    EXPECT_EQ(personal, c.personal);
    auto listed = client->list();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& f : *listed) {
      names.push_back(f.name);
      if (c.options.inboxPrefix) {
        EXPECT_EQ(f.delimiter, ".");
        EXPECT_EQ(std::count_if(f.attributes.begin(), f.attributes.end(),
                                [](const auto& a) { return a == "\\Sent" || a == "\\Trash" || a == "\\Drafts"; }),
                  0)
            << f.name;
      }
    }
    // LIST promises no order, so the names are sorted by bytes before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.folders);
  }
}

TEST_F(DovecotTest, IdleWakesWhenAnotherConnectionAppends) {
  // Declared before the watcher, whose handler refers to it, so it outlives the connection.
  std::atomic<int> exists{0};
  auto watcher = connect([&](const Response& r) {
    if (auto* m = std::get_if<MessageCountData>(&r.data); m && m->name == "EXISTS") exists = static_cast<int>(m->number);
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->select("INBOX", true));
  ASSERT_TRUE(watcher->startIdle());

  auto other = connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->append("INBOX", {}, "", message("new@example.com", "New")));

  auto until = net::Clock::now() + 15s;
  // A wait may end for data other than EXISTS, so the loop goes on until the handler has stored a
  // count. The deadline is fixed once, so repeated waits do not extend it.
  while (exists == 0) {
    auto w = watcher->waitIdle(until);
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_NE(*w, net::WaitOutcome::elapsed) << "IDLE never reported the new message";
  }
  EXPECT_EQ(exists, 1);
  ASSERT_TRUE(watcher->stopIdle());
  EXPECT_TRUE(watcher->noop());

  // A wake request ends the wait without server data.
  ASSERT_TRUE(watcher->startIdle());
  std::stop_source wake;
  // The stop is requested before the wait begins, so this covers a request that is already
  // pending. The outcome must be woken, not elapsed, and IDLE still has to be stopped afterwards.
  wake.request_stop();
  auto w = watcher->waitIdle(net::Clock::now() + 15s, wake.get_token());
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, net::WaitOutcome::woken);
  EXPECT_TRUE(watcher->stopIdle());
}

TEST_F(DovecotTest, LinkClosesTheConnectionWhenItsOwnerStops) {
  std::stop_source owner;
  auto opened = openLink(starttls(), "alice", "secret", {}, nullptr, config(), owner.get_token());
  ASSERT_TRUE(opened) << opened.error().text();
  auto& link = *opened;
  link->alive();
  EXPECT_TRUE(link->client().noop());
  owner.request_stop();
  // The link worked a moment ago, so this failure comes from the owner's stop, and it must look
  // like a lost connection.
  auto after = link->client().noop();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kConnectionFailed));
  EXPECT_FALSE(link->end(fail(after.error())));
  // A stop by the owner must not be reported as a stall, although both leave the connection
  // unusable.
  EXPECT_FALSE(link->stalled());
}

// Runs the same fixture against a server that announces only the base protocol and LITERAL+.
class RestrictedDovecotTest : public DovecotTest {
  imap::testing::DovecotOptions options() override { return {.capability = "IMAP4rev1 LITERAL+", .users = {}}; }
};

TEST_F(RestrictedDovecotTest, ServerWithoutExtensionsGetsPlainCommands) {
  auto c = connect();
  ASSERT_TRUE(c);
  for (const char* ext : {"MOVE", "UIDPLUS", "IDLE", "CONDSTORE", "SPECIAL-USE"}) EXPECT_FALSE(c->has(ext)) << ext;
  EXPECT_FALSE(c->capabilities().listReturnsSpecialUse());
  auto folders = c->list();  // plain LIST: roles must come from names
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_FALSE(folders->empty());
  auto st = c->status("INBOX");
  ASSERT_TRUE(st) << st.error().text();
  // Without CONDSTORE the value must be absent, not zero; the full server gives one for the same
  // call.
  EXPECT_FALSE(st->highestModseq.has_value());
  ASSERT_TRUE(c->select("INBOX", true));
}

}  // namespace
