// Importing messages and joining them into threads.
#include <algorithm>

#include "core/mime/parse_message.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

// A reply tree: a <- b <- c, a <- d, c <- e. `full` gives every message its whole ancestry as
// References; otherwise only its parent, as mail clients that drop References do.
std::vector<MessageShape> replyTree(bool full) {
  auto refs = [&](std::vector<std::string> chain) {
    return full ? chain : std::vector<std::string>{chain.back()};
  };
  return {
      MessageShape{.id = "a@x", .refs = {}, .subject = "Plan", .minute = 1},
      MessageShape{.id = "b@x", .refs = refs({"a@x"}), .subject = "Re: Plan", .minute = 2, .from = "bob@example.com"},
      MessageShape{.id = "c@x", .refs = refs({"a@x", "b@x"}), .subject = "Re: Plan", .minute = 3},
      MessageShape{.id = "d@x", .refs = refs({"a@x"}), .subject = "Re: Plan", .minute = 4, .from = "dan@example.com"},
      MessageShape{.id = "e@x", .refs = refs({"a@x", "b@x", "c@x"}), .subject = "Re: Plan", .minute = 5},
  };
}

class ArrivalOrders : public MailStoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArrivalOrders, EveryOrderEndsInOneThread) {
  auto tree = replyTree(GetParam());
  std::vector<int> order{0, 1, 2, 3, 4};
  int permutation = 0;
  do {
    // Each order gets its own account, so the orders cannot see each other's messages.
    std::string account = fmt::format("acc-p{}", permutation++);
    addAccount(account, "imap");
    for (int i : order) add(incoming(tree[static_cast<std::size_t>(i)], account));
    auto threads = column(fmt::format("SELECT id FROM threads WHERE account_id = '{}'", account));
    ASSERT_EQ(threads.size(), 1u) << "order " << order[0] << order[1] << order[2] << order[3] << order[4];
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE thread_id = '{}'", threads[0])), 5);
    EXPECT_EQ(one<std::string>(fmt::format("SELECT subject FROM threads WHERE id = '{}'", threads[0])), "Plan");
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_P(ArrivalOrders, OneBatchInAnyOrderEndsInOneThread) {
  auto tree = replyTree(GetParam());
  std::vector<int> order{0, 1, 2, 3, 4};
  int permutation = 0;
  do {
    std::string account = fmt::format("acc-b{}", permutation++);
    addAccount(account, "imap");
    std::vector<incomingMessage> batch;
    for (int i : order) batch.push_back(incoming(tree[static_cast<std::size_t>(i)], account));
    auto r = store->addMessages(batch);
    ASSERT_TRUE(r) << r.error().text();
    auto threads = column(fmt::format("SELECT id FROM threads WHERE account_id = '{}'", account));
    ASSERT_EQ(threads.size(), 1u);
    // Every result names the thread that survived, even for messages whose first thread merged away.
    for (const auto& res : *r) EXPECT_EQ(res.threadId, threads[0]);
  } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(References, ArrivalOrders, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FullReferences" : "ParentOnly"; });

TEST_F(MailStoreTest, MessageReachingTwoThreadsMergesThemAndKeepsTheirLinks) {
  auto first = add(incoming({.id = "x@1", .subject = "One", .minute = 1}, kAcc, box(kAcc, "INBOX"), 1, true));
  auto second = add(incoming({.id = "y@1", .subject = "Two", .minute = 2}, kAcc, box(kAcc, "Archive"), 2, false));
  ASSERT_NE(first.threadId, second.threadId);
  exec(fmt::format("INSERT INTO followups (id, thread_id, title, due_at, baseline_message_id, baseline_date, "
                   "created_at, updated_at) VALUES ('followup-1', '{}', 'Chase', 'd', 'm', 'd', 'c', 'u')",
                   second.threadId));
  exec(fmt::format("INSERT INTO tasks (id, title, thread_id, updated_at) VALUES ('task-1', 'Do', '{}', 'u')",
                   second.threadId));

  auto joined = add(incoming({.id = "z@1", .refs = {"x@1", "y@1"}, .minute = 3}, kAcc, box(kAcc, "INBOX"), 3, true));
  EXPECT_EQ(joined.threadId, first.threadId);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_TRUE(flag(first.threadId, "unread"));  // the absorbed thread was unread
  EXPECT_EQ(listings(first.threadId), (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Archive")}));
  EXPECT_EQ(one<std::string>("SELECT thread_id FROM followups WHERE id = 'followup-1'"), first.threadId);
  EXPECT_EQ(one<std::string>("SELECT thread_id FROM tasks WHERE id = 'task-1'"), first.threadId);
}

TEST_F(MailStoreTest, ThreadWithPendingChangeIsNeverMerged) {
  auto a = add(incoming({.id = "p@1", .minute = 1}));
  auto b = add(incoming({.id = "q@1", .minute = 2}));
  ASSERT_TRUE(store->SetFlags(a.threadId, true, std::nullopt));

  // Its own thread is the only candidate and has a change waiting: it joins without merging.
  auto d = add(incoming({.id = "s@1", .refs = {"p@1"}, .minute = 4}));
  EXPECT_EQ(d.threadId, a.threadId);

  // Reaching both threads: it joins the one without a pending change and merges nothing.
  auto c = add(incoming({.id = "r@1", .refs = {"p@1", "q@1"}, .minute = 3}));
  EXPECT_EQ(c.threadId, b.threadId);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 2);

  // With no candidate free of changes and no own thread, a new thread is started.
  ASSERT_TRUE(store->SetFlags(b.threadId, std::nullopt, true));
  auto e = add(incoming({.id = "t@1", .refs = {"x@9", "q@1"}, .minute = 5}));
  EXPECT_EQ(e.threadId, std::string(kAcc) + "/x@9");
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 3);
}

TEST_F(MailStoreTest, SameMessageFromSecondFolderIsStoredOnce) {
  auto first = add(incoming({.id = "dup@1", .body = "original"}, kAcc, box(kAcc, "INBOX"), 7, true));
  EXPECT_TRUE(first.isNew);
  auto again = incoming({.id = "dup@1", .body = "changed", .files = {{"a.txt", "attached"}}}, kAcc,
                        box(kAcc, "Lists"), 9, false);
  auto second = add(again);
  EXPECT_FALSE(second.isNew);
  EXPECT_EQ(second.threadId, first.threadId);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(one<std::string>("SELECT body FROM messages"), "original");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 2);
  EXPECT_EQ(listings(first.threadId), (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Lists")}));
  EXPECT_TRUE(flag(first.threadId, "unread"));  // through the second copy's server state
  // Its attachments are cached again even though the message was known.
  EXPECT_TRUE(store->File(sha256Hex("attached")));
}

TEST_F(MailStoreTest, MailWithoutMessageIdIsKeptByContent) {
  auto now = std::chrono::system_clock::now();
  std::string raw1 = "From: a@example.com\r\nTo: me@example.com\r\nSubject: no id\r\n\r\nfirst body\r\n";
  std::string raw2 = "From: a@example.com\r\nTo: me@example.com\r\nSubject: no id\r\n\r\nsecond body\r\n";
  auto p1 = parseMessage(raw1, now);
  auto p2 = parseMessage(raw2, now);
  auto p1again = parseMessage(raw1, now);
  ASSERT_TRUE(p1 && p2 && p1again);
  auto wrap = [](parsedMessage p, std::uint32_t uid) {
    incomingMessage in;
    in.accountId = kAcc;
    in.mailboxId = box(kAcc, "INBOX");
    in.uid = uid;
    in.message = std::move(p);
    return in;
  };
  auto a = add(wrap(*p1, 1));
  auto b = add(wrap(*p2, 2));
  auto c = add(wrap(*p1again, 3));
  EXPECT_NE(a.threadId, b.threadId);
  EXPECT_EQ(c.threadId, a.threadId);
  EXPECT_FALSE(c.isNew);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

// A message that comes as HTML alone is listed and found by the words its page shows apart,
// and its preview reads in the order it is written.
TEST_F(MailStoreTest, AnHtmlOnlyMessageIsFoundByTheWordsOfItsTableCells) {
  std::string raw =
      "From: Billing <billing@example.com>\r\nTo: me@example.com\r\nSubject: Your invoice\r\n"
      "Message-ID: <invoice@x>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<img src='logo<p>hidden words</p>'><table><tr><td>Invoice</td><td>4711</td></tr></table>"
      "<p>Due \xE2\x80\xAE" "3202 \xE2\x80\xAC" "soon</p>\r\n";
  auto parsed = parseMessage(raw, std::chrono::system_clock::now());
  ASSERT_TRUE(parsed);
  incomingMessage in;
  in.accountId = kAcc;
  in.mailboxId = box(kAcc, "INBOX");
  in.uid = 1;
  in.message = std::move(*parsed);
  add(std::move(in));
  EXPECT_EQ(one<std::string>("SELECT snippet FROM threads"), "Invoice 4711 Due 3202 soon");
  for (const char* words : {"4711", "Invoice 4711", "Due soon"}) {
    SCOPED_TRACE(words);
    auto found = store->Threads("all", "inbox", words);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->size(), 1u);
  }
  for (const char* words : {"Invoice4711", "hidden", "words"}) {
    SCOPED_TRACE(words);
    auto found = store->Threads("all", "inbox", words);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->empty());
  }
}

TEST_F(MailStoreTest, SummaryAndSearchFollowTheMessages) {
  auto t = add(incoming({.id = "s1", .subject = "", .minute = 5, .from = kMe, .to = {"zed@example.com"},
                         .body = "later"}));
  add(incoming({.id = "s0", .refs = {}, .subject = "", .minute = 1, .from = "ann@example.com",
                .cc = {"carl@example.com"}, .body = "earlier", .files = {{"plan.pdf", "pdf bytes"}}}));
  // s0 is its own thread until something links them; link it through a later reply.
  add(incoming({.id = "s2", .refs = {"s0", "s1"}, .subject = "Topic", .minute = 9, .body = "On it"}));
  auto thread = column("SELECT id FROM threads");
  ASSERT_EQ(thread.size(), 1u);
  auto parts = nlohmann::json::parse(one<std::string>("SELECT participants FROM threads"));
  std::vector<std::string> emails;
  for (const auto& p : parts) emails.push_back(p["email"]);
  // Own address never listed; Cc never listed; first-met order.
  EXPECT_EQ(emails, (std::vector<std::string>{"ann@example.com", "zed@example.com", "alice@example.com"}));
  EXPECT_EQ(one<std::string>("SELECT subject FROM threads"), "Topic");
  EXPECT_TRUE(one<bool>("SELECT has_attachments FROM threads"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM search WHERE search MATCH '\"carl\"*'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search WHERE search MATCH '\"plan\"*'"), 1);
  (void)t;
}

TEST_F(MailStoreTest, ThreadWithoutSubjectsKeepsItsFirstSubject) {
  auto t = add(incoming({.id = "n1", .subject = ""}));
  EXPECT_EQ(one<std::string>("SELECT subject FROM threads"), "");
  EXPECT_EQ(one<std::string>("SELECT subject FROM search"), "");
  (void)t;
}

TEST_F(MailStoreTest, FailedImportLeavesNothing) {
  // A mailbox that does not exist breaks the location's foreign key half-way through the batch.
  std::vector<incomingMessage> batch{incoming({.id = "ok@1"}), incoming({.id = "bad@1"}, kAcc, "acc-imap/Nowhere")};
  EXPECT_FALSE(store->addMessages(batch));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search"), 0);
}

TEST_F(MailStoreTest, AddLocationOfUnknownMessageStoresNothing) {
  auto known = store->AddLocation(kAcc, box(kAcc, "INBOX"), 5, "missing@1", false, true);
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 0);

  auto t = add(incoming({.id = "loc@1"}, kAcc, box(kAcc, "INBOX"), 1, true));
  known = store->AddLocation(kAcc, box(kAcc, "Lists"), 2, "loc@1", false, true);
  ASSERT_TRUE(known && *known);
  EXPECT_TRUE(flag(t.threadId, "unread"));
  EXPECT_TRUE(flag(t.threadId, "starred"));
  EXPECT_EQ(listings(t.threadId).size(), 2u);
}

TEST_F(MailStoreTest, AddLocationLeavesAThreadWithPendingChangeAlone) {
  auto t = add(incoming({.id = "pend@1"}, kAcc, box(kAcc, "INBOX"), 1, true));
  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  auto known = store->AddLocation(kAcc, box(kAcc, "Lists"), 2, "pend@1", false, true);
  ASSERT_TRUE(known && *known);
  EXPECT_FALSE(flag(t.threadId, "unread"));
  EXPECT_FALSE(flag(t.threadId, "starred"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Archive")}));
}

TEST_F(MailStoreTest, NewMessageJoiningAThreadWithAPendingChangeIsListedAndUnread) {
  auto t = add(incoming({.id = "wait@1"}, kAcc, box(kAcc, "INBOX"), 1, true));
  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  ASSERT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Archive")}));

  // New mail is never hidden behind the queue: the reply lists its thread in its own mailbox and
  // counts as unread at once.
  auto reply = add(incoming({.id = "wait@2", .refs = {"wait@1"}, .minute = 2}, kAcc, box(kAcc, "INBOX"), 2, false));
  EXPECT_TRUE(reply.isNew);
  EXPECT_EQ(reply.threadId, t.threadId);
  EXPECT_TRUE(flag(t.threadId, "unread"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Archive"), box(kAcc, "INBOX")}));

  // A message already stored, seen again in another folder, still waits for the queue.
  auto again = add(incoming({.id = "wait@1"}, kAcc, box(kAcc, "Lists"), 3, false));
  EXPECT_FALSE(again.isNew);
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Archive"), box(kAcc, "INBOX")}));
}

}  // namespace
}  // namespace velmora::mailtest
