#pragma once
// A syncer over a real store whose one account ("acc-send", alice@example.com) sends through the
// loopback SMTP server and files through Dovecot, plus ways to look into the server's folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../accounts/tests/mail_servers.hpp"
#include "../../compose/tests/mail_fixture.hpp"
#include "core/keys/keychain.hpp"
#include "core/mime/parse_message.hpp"
#include "sync/imap/login.hpp"

namespace velmora::testing {

inline constexpr const char* kSender = "acc-send";

struct ServerMessage {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string raw;
  bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until `done` holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.store);
    servers = MailServers::start(serverOptions());
    ASSERT_TRUE(servers);
    AccountSettings s;
    s.name = "Alice";
    s.email = "alice@example.com";
    s.username = "alice";
    s.imap = {"localhost", servers->imapTlsPort(), "tls"};
    s.smtp = {"localhost", servers->smtpPort(), "tls"};
    Account a{kSender, "Alice", "alice@example.com", "imap", "oklch(0.5 0.11 160)", std::nullopt};
    ASSERT_TRUE(store().CreateAccount(a, s));
    ASSERT_TRUE(keychain->write(kKeychainService, kSender, "secret"));
    syncer = std::make_unique<Syncer>(store(), keychain, counters.callbacks(), false, servers->config());
    addFolders();
  }
  void TearDown() override { syncer.reset(); }

  virtual imap::testing::DovecotOptions serverOptions() const { return {}; }
  // The account's INBOX, Sent and Drafts, known to the store as the folder pass would record them.
  virtual void addFolders() {
    ASSERT_TRUE(createFolder("Drafts"));
    inbox = addMailbox(store(), kSender, "INBOX", "inbox", validity("INBOX"));
    sent = addMailbox(store(), kSender, "Sent", "sent", validity("Sent"));
    drafts = addMailbox(store(), kSender, "Drafts", "drafts", validity("Drafts"));
  }

  Store& store() { return *dir.store; }

  Result<std::unique_ptr<imap::Client>> login() {
    imap::ImapConfig ic;
    ic.timeouts = servers->config().timeouts;
    ic.trust = servers->config().trust;
    return imap::loginIMAP({"localhost", servers->imapTlsPort(), "tls"}, "alice", "secret", {}, nullptr, ic);
  }
  Status createFolder(const std::string& path) {
    auto c = login();
    if (!c) return fail(c.error());
    auto made = (*c)->create(path);
    (void)(*c)->logout();
    return made;
  }
  std::uint32_t validity(const std::string& path) {
    auto c = login();
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return 0;
    auto st = (*c)->status(path);
    (void)(*c)->logout();
    EXPECT_TRUE(st) << st.error().text();
    return st ? st->uidValidity.value_or(0) : 0;
  }
  // Every message of the folder that is not marked deleted (or every one, `withDeleted`), with
  // its flags and bytes.
  std::vector<ServerMessage> folder(const std::string& path, bool withDeleted = false) {
    std::vector<ServerMessage> out;
    auto c = login();
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return out;
    auto sel = (*c)->select(path, true);
    EXPECT_TRUE(sel) << sel.error().text();
    if (sel && sel->exists > 0) {
      auto fetched = (*c)->uidFetch("1:*", "(UID FLAGS BODY.PEEK[])");
      EXPECT_TRUE(fetched) << fetched.error().text();
      if (fetched)
        for (auto& f : *fetched) {
          ServerMessage m{f.uid.value_or(0), f.flags.value_or(std::vector<std::string>{}), ""};
          if (!f.sections.empty()) m.raw = f.sections.front().bytes;
          if (withDeleted || !m.has("\\Deleted")) out.push_back(std::move(m));
        }
    }
    (void)(*c)->logout();
    return out;
  }
  // The message ids the store holds, and the folder each server copy lies in.
  bool storeKnows(const std::string& messageId, const std::string& mailboxId) {
    auto conn = store().writer();
    auto n = conn->one<std::int64_t>(
        "SELECT COUNT(*) FROM message_locations WHERE message_id = ? AND mailbox_id = ?", messageId, mailboxId);
    return n && *n > 0;
  }
  bool storeHas(const std::string& messageId) {
    auto conn = store().writer();
    auto n = conn->one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE id = ?", messageId);
    return n && *n > 0;
  }
  // Puts `raw` in the server folder and into the store as a folder pass would; gives its UID.
  std::uint32_t place(const std::string& path, const std::string& mailboxId, const std::string& raw, bool seen) {
    auto c = login();
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return 0;
    auto appended = (*c)->append(path, seen ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}, "", raw);
    (void)(*c)->logout();
    EXPECT_TRUE(appended && appended->hasUids) << (appended ? "no UID" : appended.error().text());
    if (!appended || !appended->hasUids) return 0;
    std::uint32_t uid = appended->destUids.ranges.front().first;
    auto parsed = parseMessage(raw, std::chrono::system_clock::now());
    EXPECT_TRUE(parsed) << parsed.error().text();
    if (!parsed) return 0;
    auto added = store().addMessage({kSender, mailboxId, uid, seen, false, std::move(*parsed)});
    EXPECT_TRUE(added) << added.error().text();
    return uid;
  }
  // The stored message of the folder's copy with the lowest UID, or "".
  std::string messageIn(const std::string& mailboxId) {
    auto conn = store().writer();
    auto id = conn->maybe<std::string>(
        "SELECT message_id FROM message_locations WHERE mailbox_id = ? ORDER BY uid LIMIT 1", mailboxId);
    EXPECT_TRUE(id) << id.error().text();
    return id && *id ? **id : std::string();
  }
  // The conversations a folder of the account lists, narrowed by a search text when given.
  std::vector<Thread> listed(const std::string& mailboxId, const std::string& search = "") {
    auto threads = store().Threads(kSender, mailboxId, search);
    EXPECT_TRUE(threads) << threads.error().text();
    return threads ? *threads : std::vector<Thread>{};
  }
  std::vector<std::filesystem::path> delivered() {
    std::vector<std::filesystem::path> out;
    for (int i = 1; std::filesystem::exists(servers->spool() / ("msg-" + std::to_string(i) + ".eml")); ++i)
      out.push_back(servers->spool() / ("msg-" + std::to_string(i) + ".eml"));
    return out;
  }

  MailStore dir;
  Counters counters;
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
  std::unique_ptr<MailServers> servers;
  std::unique_ptr<Syncer> syncer;
  std::string inbox, sent, drafts;
};

}  // namespace velmora::testing
