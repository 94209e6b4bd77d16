// The assistant's mail search over a real store: planning words into terms, counting and ranking
// threads, and reading a thread's most relevant messages.
#include <gtest/gtest.h>

#include "assistant/mail_search.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::assistant {
namespace {

using mailtest::incoming;
using mailtest::MessageShape;

// Terms come out lower-cased, quoted and starred, in order of first appearance. The word "three"
// is dropped before "unread messages" but kept in the list of numbers, so a number word goes only
// where it counts mail. Single letters leave no term, and "nine" and "ten" fall past the limit of
// eight. Folding reaches beyond ASCII: "straße" and "STRASSE" both become "strasse" and count
// once.
TEST(PlanMailSearch, WordsBecomeAtMostEightDistinctTermsWithFlags) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    bool unread, needsReply;
  };
  for (const auto& c : std::vector<Case>{
           {"show me the three unread messages from the design review", {"\"design\"*", "\"review\"*"}, true, false},
           {"show 12 unread emails about Budget", {"\"budget\"*"}, true, false},
           {"which emails need a reply", {}, false, true},
           {"which emails still need a reply", {"\"still\"*"}, false, true},
           {"a b c I x", {}, false, false},
           {"one two three four five six seven eight nine ten", {"\"one\"*", "\"two\"*", "\"three\"*", "\"four\"*",
             "\"five\"*", "\"six\"*", "\"seven\"*", "\"eight\"*"}, false, false},
           {"ÉCOLE École straße STRASSE 東京", {"\"école\"*", "\"strasse\"*", "\"東京\"*"}, false, false},
           {"say \"hi\"", {"\"say\"*", "\"hi\"*"}, false, false},
       }) {
    // The flags are checked beside the terms because words such as "unread" or "need a reply" turn
    // into filters and must not also remain as search terms.
    auto plan = planAIMailSearch(c.text);
    EXPECT_EQ(plan.terms, c.terms) << c.text;
    EXPECT_EQ(plan.unread, c.unread) << c.text;
    EXPECT_EQ(plan.needsReply, c.needsReply) << c.text;
  }
}

// Mixes dates that parse with ones that do not. If unparsed dates were compared by one rule and
// parsed ones by another, without a fixed order between the two groups, the comparison could run
// in a circle.
TEST(SortOldestFirst, IsAStrictOrderEvenWhenOnlySomeDatesParse) {
  std::vector<Message> messages;
  const char* dates[] = {"2024-03-01T10:00:00Z", "garbage", "2024-03-01T09:00:00+02:00", "", "2024-02-01T00:00:00Z",
                         "garbage", "Mon, 1 Jan 2024", "2024-03-01T10:00:00.5Z"};
  // Forty rounds of eight dates give 320 messages, so each date text occurs at least forty times
  // and the sort meets many ties.
  for (int round = 0; round < 40; ++round)
    for (std::size_t i = 0; i < std::size(dates); ++i) {
      Message m;
      // The index stays below 8, so multiplying the round by 10 keeps the ids distinct: round 3,
      // index 2 gives "m32".
      m.id = "m" + std::to_string(round * 10 + i);
      m.date = dates[i];
      messages.push_back(m);
    }
  sortOldestFirst(messages);  // an order that is not strict weak would break the sort itself
  auto parsed = [](const Message& m) { return parseRFC3339(m.date).has_value(); };
  // Unparsed dates must come first as one block: from the first date that parses to the end, no
  // unparsed one may follow.
  auto firstParsed = std::find_if(messages.begin(), messages.end(), parsed);
  EXPECT_TRUE(std::all_of(firstParsed, messages.end(), parsed));
  // Neighbours are compared as instants, not as text: 09:00 at +02:00 is 07:00 UTC. Checking
  // adjacent pairs is enough, since the order carries over from pair to pair.
  for (auto it = firstParsed; it + 1 < messages.end(); ++it) EXPECT_LE(*parseRFC3339(it->date), *parseRFC3339((it + 1)->date));
}

class MailSearch : public mailtest::MailStoreTest {
 protected:
  // Stores one message and returns its thread's id, which the searches are compared with. Mail is
  // unread unless a test passes seen.
  std::string add(MessageShape s, const std::string& account = mailtest::kAcc, const std::string& mailbox = "",
                  bool seen = false) {
    // The qualified name is needed because this add hides the one of the base class.
    return mailtest::MailStoreTest::add(incoming(s, account, mailbox, 0, seen)).threadId;
  }
};

// Four threads lie in kAcc and one in kDemo. "review" occurs in the subjects of three and in the
// body of the design thread, while the lunch thread lacks it. The expected counts below follow
// from this.
TEST_F(MailSearch, CountsMatchesAndRanksWithinAccountsAndScope) {
  std::string budget = add({.id = "<b1@x>", .subject = "Budget review", .body = "numbers"});
  std::string design = add({.id = "<d1@x>", .subject = "Design", .body = "the design review notes"});
  std::string other = add({.id = "<o1@x>", .subject = "Lunch", .body = "tacos"}, mailtest::kAcc, "", true);
  std::string trashed = add({.id = "<t1@x>", .subject = "Review in trash", .body = "x"}, mailtest::kAcc,
                            mailtest::box(mailtest::kAcc, "Trash"));
  std::string demo = add({.id = "<x1@x>", .subject = "Review demo", .body = "x"}, mailtest::kDemo);

  auto all = searchAIThreadsInScope(*store, "review", {}, 10, std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  // indexedThreads counts what the search could look at, here all five, while matchedThreads
  // counts the four containing the word.
  EXPECT_EQ(all->info.indexedThreads, 5);
  EXPECT_EQ(all->info.matchedThreads, 4);
  ASSERT_FALSE(all->threads.empty());
  // Three subjects contain the word, so which of them leads is left open; the design thread, with
  // the word in its body, must not.
  EXPECT_TRUE(all->threads[0].id == budget || all->threads[0].id == trashed || all->threads[0].id == demo)
      << "a subject hit outranks a body hit";

  auto mine = searchAIThreadsInScope(*store, "review", {mailtest::kAcc}, 10, std::nullopt);
  ASSERT_TRUE(mine);
  // Without the kDemo thread both counts drop by one, so the account list narrows the indexed
  // count as well as the matches.
  EXPECT_EQ(mine->info.indexedThreads, 4);
  EXPECT_EQ(mine->info.matchedThreads, 3);

  auto scoped = searchAIThreadsInScope(*store, "review", {}, 10, MailScope{mailtest::kAcc, mailtest::box(mailtest::kAcc, "INBOX"), ""});
  ASSERT_TRUE(scoped) << scoped.error().text();
  for (const auto& t : scoped->threads) EXPECT_NE(t.id, trashed);
  // The inbox scope leaves the budget and design threads: the trashed one is in another mailbox
  // and the demo one in another account.
  EXPECT_EQ(scoped->info.matchedThreads, 2);

  auto unreadView = searchAIThreadsInScope(*store, "review budget", {}, 10, MailScope{mailtest::kAcc, "unread", ""});
  ASSERT_TRUE(unreadView) << unreadView.error().text();
  // The question does not say "unread", so the filter reported here comes from the scope's mailbox
  // name.
  EXPECT_EQ(unreadView->info.filters, std::vector<std::string>{"unread"});
  for (const auto& t : unreadView->threads) EXPECT_NE(t.id, other);

  auto nothing = searchAIThreadsInScope(*store, "the and of", {mailtest::kAcc}, 10, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->info.matchedThreads, 4) << "no term: every thread of the account";

  // Ten was accepted above, while eleven and zero are refused with an error instead of being
  // adjusted to fit.
  EXPECT_FALSE(searchAIThreadsInScope(*store, "x", {}, 11, std::nullopt));
  EXPECT_FALSE(searchAIThreadsInScope(*store, "x", {}, 0, std::nullopt));
  (void)design;
}

TEST_F(MailSearch, NeedsReplyComparesAddressesWithOneUnicodeFolding) {
  // The capital Ü in the reply's sender differs from this ü outside ASCII. Folding ASCII letters
  // alone would leave the addresses unequal, and the answered thread would be listed as still
  // waiting.
  exec("UPDATE accounts SET email = 'Jürgen@Example.com' WHERE id = 'acc-imap'");
  std::string answered = add({.id = "<r1@x>", .subject = "Plan", .from = "bob@example.com"});
  // The reference to r1 puts this in the same thread, where it is the later message and comes from
  // the account's own address.
  add({.id = "<r2@x>", .refs = {"<r1@x>"}, .subject = "Re: Plan", .minute = 5, .from = "JÜRGEN@example.COM"});
  std::string waiting = add({.id = "<w1@x>", .subject = "Question", .from = "carol@example.com"});
  auto r = searchAIThreadsInScope(*store, "which emails need a reply", {mailtest::kAcc}, 10, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  // The question leaves no search terms, so the reply filter alone decides which of the account's
  // two threads is returned.
  ASSERT_EQ(r->threads.size(), 1u);
  EXPECT_EQ(r->threads[0].id, waiting);
  EXPECT_TRUE(r->info.replyHeuristic);
  (void)answered;
}

TEST_F(MailSearch, ThreadTailsPreferMatchingMessagesByFoldedWordsAndAttachmentNamesOnly) {
  std::string t = add({.id = "<m1@x>", .subject = "Trip", .minute = 1, .body = "Über die Reise"});
  add({.id = "<m2@x>", .refs = {"<m1@x>"}, .subject = "Trip", .minute = 2, .body = "plain",
       .files = {{"agenda.pdf", "x"}}});
  add({.id = "<m3@x>", .refs = {"<m1@x>"}, .subject = "Trip", .minute = 3, .body = "tickets"});
  add({.id = "<m4@x>", .refs = {"<m1@x>"}, .subject = "Trip", .minute = 4, .body = "hotel"});
  add({.id = "<m5@x>", .refs = {"<m1@x>"}, .subject = "Trip", .minute = 5, .body = "see you"});

  auto ids = [](const Thread& th) {
    std::vector<std::string> out;
    for (const auto& m : th.messages) out.push_back(m.id);
    return out;
  };
  auto folded = threadRelevantTail(*store, t, "ÜBER", 2);
  ASSERT_TRUE(folded) << folded.error().text();
  // With room for two, the one match, m1, is kept although it is the oldest, and the newest
  // message, m5, takes the other place. The result runs from oldest to newest.
  EXPECT_EQ(ids(*folded), (std::vector<std::string>{"acc-imap/<m1@x>", "acc-imap/<m5@x>"}));
  // "name" and "size" are member names of the attachment list, never matches.
  auto member = threadRelevantTail(*store, t, "size name", 1);
  ASSERT_TRUE(member);
  // Nothing matches, so the single place goes to the newest message.
  EXPECT_EQ(ids(*member), std::vector<std::string>{"acc-imap/<m5@x>"});
  auto named = threadRelevantTail(*store, t, "agenda", 1);
  ASSERT_TRUE(named);
  // The body of m2 is just "plain"; it is chosen over newer messages because its attachment is
  // called agenda.pdf.
  EXPECT_EQ(ids(*named), std::vector<std::string>{"acc-imap/<m2@x>"});
  auto both = threadRelevantTail(*store, t, "hotel see", 4);
  ASSERT_TRUE(both);
  EXPECT_EQ(ids(*both), (std::vector<std::string>{"acc-imap/<m4@x>", "acc-imap/<m5@x>"}))
      << "the newest were the matching ones, so the tail is shorter";
  // A limit out of range and a thread that does not exist give different error kinds, so a caller
  // can tell a bad request from a missing item.
  EXPECT_TRUE(threadRelevantTail(*store, t, "", 7).error().is(kRequestInvalid));
  EXPECT_TRUE(threadRelevantTail(*store, "acc-imap/<none>", "", 3).error().is(kItemNotFound));
}

TEST_F(MailSearch, AccountListsAreCheckedBeforeSearching) {
  // An empty list is valid; the searches above use it to cover every account.
  EXPECT_TRUE(validateMailSearchAccounts(*store, {}));
  EXPECT_TRUE(validateMailSearchAccounts(*store, {mailtest::kAcc, mailtest::kDemo}));
  // In turn: an id the store does not hold, a known id given twice, an empty id, and one of 257
  // characters. They share one error text, which does not say which rule was broken.
  for (const auto& list : std::vector<std::vector<std::string>>{
           {"acc-unknown"}, {mailtest::kAcc, mailtest::kAcc}, {""}, {std::string(257, 'a')}}) {
    auto s = validateMailSearchAccounts(*store, list);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "Choose valid local accounts for the mailbox search.");
  }
  EXPECT_TRUE(validateMailSearchAccounts(*store, std::vector<std::string>(21, "a")).error().is(kRequestInvalid));
}

}  // namespace
}  // namespace velmora::assistant
