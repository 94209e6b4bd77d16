// Draft and send writes through the real syncer: drafts filed in Dovecot's Drafts folder and
// replaced and deleted there, mail handed to the loopback SMTP server, each with its receipt,
// and a refused recipient reported as an unconfirmed outcome that is never sent again.
#include <nlohmann/json.hpp>

#include "mcp/mcp_manager.hpp"
#include "sync/send/tests/send_fixture.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

// These tests call the write tools on an mcpManager joined to the fixture's real syncer, then look
// at both the receipt and what the mail servers hold. SetUp turns on access and direct writes
// before the manager is built, and TearDown drops the manager before the syncer and store it
// points to. Tool calls return at once with a receipt, but server folders and deliveries may lag
// behind it, so several checks wait with eventually(). Repeating a requestId must return the same
// receipt and do nothing more.
class AgentMailWrites : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    if (HasFatalFailure()) return;
    auto c = store().writer();
    ASSERT_TRUE(c->exec("UPDATE mcp_settings SET enabled = 1, write_enabled = 1 WHERE id = 1"));
    mcpManager::Config config;
    config.store = &store();
    config.sy = syncer.get();
    config.onWrite = [this] { ++notices; };
    manager = std::make_unique<mcpManager>(std::move(config));
  }
  void TearDown() override {
    manager.reset();
    SendTest::TearDown();
  }
  // An outcome that could not be confirmed also comes back as a value, so passing here does not
  // mean the write was done: callers still check the status.
  Json write(const std::string& tool, const Json& args) {
    auto r = manager->callTool({}, tool, args.dump());
    EXPECT_TRUE(r && *r) << tool << ": " << (r ? "" : r.error().text());
    return r && *r ? Json::parse((*r)->text) : Json();
  }
  // An empty recipient or draft id is left out of the record altogether, which is how the tests
  // make a draft without a recipient or one that replaces nothing.
  static Json draft(const std::string& requestId, const std::string& to, const std::string& draftId = "") {
    Json d{{"accountId", kSender}, {"subject", "Agenda"}, {"body", "Points for Monday"}};
    if (!to.empty()) d["to"] = to;
    if (!draftId.empty()) d["draftId"] = draftId;
    return {{"requestId", requestId}, {"draft", d}};
  }

  std::unique_ptr<mcpManager> manager;
  int notices = 0;
};

TEST_F(AgentMailWrites, DraftsAreFiledReplacedAndDeletedOnTheServer) {
  auto saved = write("create_draft", draft("req-draft-create", "carol@example.org"));
  ASSERT_EQ(saved["status"], "completed") << saved.dump();
  std::string first = saved["result"]["draftId"];
  ASSERT_EQ(folder("Drafts").size(), 1u);
  EXPECT_NE(folder("Drafts")[0].raw.find("Points for Monday"), std::string::npos);

  auto replaced = write("update_draft", draft("req-draft-update", "carol@example.org", first));
  ASSERT_EQ(replaced["status"], "completed") << replaced.dump();
  std::string second = replaced["result"]["draftId"];
  // A stored IMAP message cannot be edited in place, so a replacement is a new message with a new
  // id, and later calls must use that one.
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return folder("Drafts").size() == 1; }));

  auto removed = write("delete_draft", {{"requestId", "req-draft-delete"}, {"accountId", kSender}, {"draftId", second}});
  EXPECT_EQ(removed, Json({{"requestId", "req-draft-delete"}, {"status", "completed"}, {"result", {{"deleted", true}}}}));
  EXPECT_TRUE(eventually([&] { return folder("Drafts").empty(); }));
  // Replayed, the deletion answers its receipt and touches nothing.
  EXPECT_EQ(write("delete_draft", {{"requestId", "req-draft-delete"}, {"accountId", kSender}, {"draftId", second}}),
            removed);
  // The three writes gave one notice each and the replayed deletion gave none.
  EXPECT_EQ(notices, 3);
}

// Another mail app put a copy of an INBOX message in Drafts (the very bytes, or a look-alike
// with the same Message-ID and another body). Replacing or deleting that draft through the
// agent takes only the Drafts copy: the INBOX one stays listed and found by its words at once.
TEST_F(AgentMailWrites, ADraftReplacedOrDeletedLeavesTheSameMessageInTheInbox) {
  const std::string head =
      "From: Carol <carol@example.org>\r\nTo: alice@example.com\r\nSubject: Quarterly figures\r\n"
      "Message-ID: <q1@example.org>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\n";
  place("INBOX", inbox, head + "The figures are in: marzipan sales doubled.\r\n", false);
  // The word stands only in the message bodies placed by this test, so a single hit in INBOX shows
  // both that the message is still indexed and that no Drafts copy is listed beside it.
  auto inboxStays = [&](const char* after) {
    auto found = listed(inbox, "marzipan");
    ASSERT_EQ(found.size(), 1u) << after;
    EXPECT_EQ(found[0].subject, "Quarterly figures") << after;
    EXPECT_EQ(found[0].mailboxIds, std::vector<std::string>{inbox}) << after;
  };

  // First the hard case of identical bytes: only the folder tells the two copies apart.
  place("Drafts", drafts, head + "The figures are in: marzipan sales doubled.\r\n", true);
  auto replaced = write("update_draft", draft("req-copy-update", "carol@example.org", messageIn(drafts)));
  ASSERT_EQ(replaced["status"], "completed") << replaced.dump();
  inboxStays("update_draft");

  // The replacement is deleted so that Drafts is empty again and messageIn(drafts) below can only
  // mean the look-alike.
  std::string newest = replaced["result"]["draftId"];
  ASSERT_TRUE(write("delete_draft", {{"requestId", "req-copy-newest"}, {"accountId", kSender}, {"draftId", newest}})
                  .contains("result"));
  // Now the Message-ID is the same but the body lacks the searched word, so a deletion that went
  // by Message-ID would take the INBOX message too.
  place("Drafts", drafts, head + "The figures are in.\r\n", true);
  auto removed =
      write("delete_draft", {{"requestId", "req-copy-delete"}, {"accountId", kSender}, {"draftId", messageIn(drafts)}});
  ASSERT_EQ(removed["status"], "completed") << removed.dump();
  inboxStays("delete_draft");
  // The earlier checks read the local listing; these two ask the server's folders.
  EXPECT_EQ(folder("INBOX").size(), 1u);
  EXPECT_TRUE(folder("Drafts").empty());
}

TEST_F(AgentMailWrites, MailIsSentOnceUnderItsRequestId) {
  auto sentReceipt = write("send_email", draft("req-send-0001", "carol@example.org"));
  EXPECT_EQ(sentReceipt, Json({{"requestId", "req-send-0001"}, {"status", "completed"}, {"result", {{"accepted", true}}}}));
  ASSERT_TRUE(eventually([&] { return delivered().size() == 1; }));
  EXPECT_EQ(write("send_email", draft("req-send-0001", "carol@example.org")), sentReceipt);
  // A second delivery would arrive late, so the test gives it time to show before it counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(delivered().size(), 1u);

  // A missing recipient is an error and not a receipt, because nothing was attempted.
  auto none = manager->callTool({}, "send_email", draft("req-send-0002", "").dump());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Add at least one recipient.");

  auto refused = write("send_email", draft("req-send-0003", "reject@example.org"));
  EXPECT_EQ(refused["status"], "unknown");
  EXPECT_EQ(refused["message"], "The write outcome could not be confirmed. Inspect the target before taking further "
                                "action; do not retry with a new requestId.");
  EXPECT_FALSE(refused.contains("result"));
  // The repeat returns the unconfirmed receipt unchanged and does not try the server again, since
  // the first attempt might have gone through.
  EXPECT_EQ(write("send_email", draft("req-send-0003", "reject@example.org")), refused);
  EXPECT_EQ(delivered().size(), 1u);
  auto c = store().writer();
  auto rows = c->one<std::int64_t>("SELECT COUNT(*) FROM mcp_write_requests");
  ASSERT_TRUE(rows);
  // The rows belong to the first and third requests; the one without a recipient was refused
  // before it was recorded.
  EXPECT_EQ(*rows, 2);
}

}  // namespace
}  // namespace velmora::testing
