/*
 * Each test gets a store of its own: SetUp opens it under a fresh temporary directory and writes
 * the accounts and folders straight into its tables through the writer connection. A scenario then
 * shapes messages with incoming, stores them with add, and reads the outcome back as plain SQL
 * values. TearDown runs invariantProblems on whatever the scenario left behind and turns each line
 * it returns into a failure, so a test can fail there although its own expectations held.
 * Arguments are spliced into the SQL text, so they must not contain a single quote.
 */
#pragma once
// A real encrypted store in a temporary directory with one synchronising account, one demo
// account and their folders, builders for incoming messages, and a checker that compares
// every derived row of the store with a derivation made from scratch.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/attachments/file_cache.hpp"
#include "core/keys/attachment_crypto.hpp"
#include "core/store/store.hpp"

namespace velmora::mailtest {

inline constexpr const char* kAcc = "acc-imap";
inline constexpr const char* kDemo = "acc-demo";
inline constexpr const char* kMe = "me@example.com";

// Builds a folder's id the way addMailbox stores it: box("acc-imap", "INBOX") gives
// "acc-imap/INBOX".
inline std::string box(const std::string& account, const std::string& path) { return account + "/" + path; }

struct MessageShape {
  std::string id;                       // Message-ID
  std::vector<std::string> refs = {};   // references, oldest first
  std::string subject = "Subject";
  int minute = 0;                       // date: 2024-03-01 10:<minute>
  std::string from = "alice@example.com";
  std::vector<std::string> to = {kMe};
  std::vector<std::string> cc = {};
  std::string body = "Hello";
  std::vector<std::pair<std::string, std::string>> files = {};  // name, content
};

inline incomingMessage incoming(const MessageShape& s, const std::string& account = kAcc,
                                const std::string& mailbox = "", std::uint32_t uid = 0, bool seen = false,
                                bool flagged = false) {
  // One counter serves every test in the process. A uid of 0 takes the next number from it, while
  // an explicit uid leaves it where it is.
  static std::uint32_t nextUid = 1000;
  incomingMessage in;
  in.accountId = account;
  in.mailboxId = mailbox.empty() ? box(account, "INBOX") : mailbox;
  in.uid = uid ? uid : nextUid++;
  in.seen = seen;
  in.flagged = flagged;
  auto& m = in.message;
  m.messageId = s.id;
  m.references = s.refs;
  // The oldest reference names the conversation, so a reply with refs {"a@x", "b@x"} gets the key
  // "a@x", the same as the first message a@x, which has no references.
  m.threadKey = s.refs.empty() ? s.id : s.refs.front();
  m.subject = s.subject;
  m.sender = Address{s.from.substr(0, s.from.find('@')), s.from};
  for (const auto& t : s.to) m.to.push_back(Address{t, t});
  for (const auto& c : s.cc) m.cc.push_back(Address{c, c});
  // A minute above 59 runs into the next hour: 60 gives 11:00.
  m.date = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{10} +
           std::chrono::minutes{s.minute};
  m.body = s.body;
  for (const auto& [name, content] : s.files) {
    // Names and contents go into two lists in step: entry i of attachmentContents belongs to entry
    // i of attachments.
    m.attachments.push_back(Attachment{name, static_cast<std::int64_t>(content.size()), "application/octet-stream", "",
                                       "", false});
    m.attachmentContents.push_back(content);
  }
  return in;
}

class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-mail-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), 64);
    auto opened = OpenEncryptedStore((dir / "data" / "velmora.db").string(), key, [](std::span<const unsigned char> k) {
      return attachmentKey(k);
    });
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    addAccount(kAcc, "imap");
    addAccount(kDemo, "demo");
  }
  void TearDown() override {
    // The store is still null when the assertion in SetUp failed, and then there is nothing to
    // check.
    if (store) {
      auto problems = invariantProblems();
      for (const auto& p : problems) ADD_FAILURE() << "store invariant: " << p;
      // The store goes before the directory is removed, so that its files are no longer in use.
      store.reset();
    }
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void exec(const std::string& sqlText) {
    auto c = store->writer();
    auto r = c->exec(sqlText);
    ASSERT_TRUE(r) << r.error().text() << " in " << sqlText;
  }

  // Folders of an account: path, role (empty for none). Positions follow the order given.
  void addAccount(const std::string& id, const std::string& provider) {
    // Account positions keep growing from test to test, while mailboxPos starts at 0 for each;
    // rely on their order, not on the numbers.
    static int accountPos = 0;
    exec(fmt::format("INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('{}', 'N', '{}', '{}', "
                     "'#000', {})",
                     id, kMe, provider, accountPos++));
    for (auto [path, role] : std::vector<std::pair<std::string, std::string>>{
             {"INBOX", "inbox"}, {"Archive", "archive"}, {"Trash", "trash"}, {"Sent", "sent"}, {"Drafts", "drafts"},
             {"Lists", ""}})
      addMailbox(id, path, role);
    // The starred folder has a colon in its id, where box would put a slash, and its path stays
    // NULL.
    exec(fmt::format("INSERT INTO mailboxes (id, account_id, name, role, position) VALUES ('{0}:starred', '{0}', "
                     "'Starred', 'starred', {1})",
                     id, mailboxPos++));
  }
  void addMailbox(const std::string& account, const std::string& path, const std::string& role) {
    // An empty role is written as SQL NULL, not as an empty string.
    exec(fmt::format("INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES ('{}', '{}', '{}', {}, "
                     "{}, '{}')",
                     box(account, path), account, path, role.empty() ? "NULL" : "'" + role + "'", mailboxPos++, path));
  }

  importedMessage add(const incomingMessage& in) {
    // A refused message is recorded as a failure and the test goes on with a default result.
    auto r = store->addMessage(in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : importedMessage{};
  }

  template <class T>
  T one(const std::string& sqlText) {
    auto c = store->writer();
    auto r = c->one<T>(sqlText);
    EXPECT_TRUE(r) << r.error().text() << " in " << sqlText;
    return r ? *r : T{};
  }
  std::int64_t count(const std::string& sqlText) { return one<std::int64_t>(sqlText); }
  std::vector<std::string> column(const std::string& sqlText) {
    std::vector<std::string> out;
    auto c = store->writer();
    auto st = c->query(sqlText);
    EXPECT_TRUE(st);
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->text(0));
    }
    return out;
  }
  std::set<std::string> listings(const std::string& thread) {
    auto v = column(fmt::format("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '{}'", thread));
    return {v.begin(), v.end()};
  }
  bool flag(const std::string& thread, const std::string& col) {
    return one<bool>(fmt::format("SELECT {} FROM threads WHERE id = '{}'", col, thread));
  }

  std::vector<std::string> invariantProblems();

  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  // Counts on across both accounts, so no two folders of a test share a position.
  int mailboxPos = 0;
};

}  // namespace velmora::mailtest
