// Preparation of the model's actions over a real store: the intent checks, the recipients a
// draft may name, the all-or-nothing limits, the bulk-read guard and the one-line summary. The
// syncer's operations are stand-ins that only count; nothing here reaches a server.
#include <gtest/gtest.h>

#include "assistant/action_intent.hpp"
#include "assistant/actions.hpp"
#include "assistant/settings.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::assistant {
namespace {

using mailtest::incoming;
using mailtest::kAcc;
using mailtest::kMe;
using mailtest::MessageShape;

// Fills in just the fields that every check needs; a test sets to, subject, body or summary
// itself. The account is the one the fixture's context offers, and an empty source means the
// action names no conversation.
AssistantAction action(std::string kind, std::string instruction, std::string source = "") {
  AssistantAction a;
  a.kind = std::move(kind);
  a.accountId = kAcc;
  a.instruction = std::move(instruction);
  a.sourceID = std::move(source);
  return a;
}

// Each row gives the user's whole message, then the kind and instruction the model claims. The
// same text appears under two kinds to show that the verdict belongs to the pair: "archive the
// newsletter, don't trash it" passes as archive_email and fails as trash_email, so a negation
// counts only against its own clause. "Mark the 3 unread emails as read" holds both "unread" and
// "read" and must still count as mark_read.
TEST(ActionIntent, TheWordsOfTheKindMustBeTheUsersAndNotNegatedOrAsked) {
  struct Case {
    const char* text;
    const char* kind;
    const char* instruction;
    bool ok;
  } cases[] = {
      {"Archive the newsletter", "archive_email", "Archive the newsletter", true},
      {"Please don't archive the newsletter", "archive_email", "archive the newsletter", false},
      {"Don’t archive the newsletter", "archive_email", "archive the newsletter", false},
      {"archive the newsletter, don't trash it", "archive_email", "archive the newsletter", true},
      {"archive the newsletter, don't trash it", "trash_email", "trash it", false},
      {"What would happen if I archive this", "archive_email", "archive this", false},
      {"mark this as unread", "mark_read", "mark this as unread", false},
      {"mark this as unread", "mark_unread", "mark this as unread", true},
      {"mark this as read", "mark_unread", "mark this as read", false},
      {"mark this as read", "mark_read", "mark this as read", true},
      {"Mark the 3 unread emails as read", "mark_read", "Mark the 3 unread emails as read", true},
      {"find my meetings", "find_events", "find my meetings", false},
      {"remind me about this", "set_followup", "remind me about this", true},
  };
  // Several rows share a text, so the failure message prints the kind too. EXPECT lets the
  // remaining rows run after a failure.
  for (const auto& c : cases)
    EXPECT_EQ(validZORVIActionIntent(c.text, action(c.kind, c.instruction)), c.ok) << c.text << " / " << c.kind;
}

TEST(ActionIntent, AddressesAreTheWholeTokensTheUserWrote) {
  // Comma, brackets, full stop and exclamation mark touch the addresses here; the tokens must come
  // out without them and in the order written.
  auto tokens = addressTokens("Send it to ann@example.com, and (bob@example.org). Then <carol@x.io>!");
  EXPECT_EQ(tokens, (std::vector<std::string>{"ann@example.com", "bob@example.org", "carol@x.io"}));
  EXPECT_TRUE(addressAllowed("ANN@Example.com", tokens));
  EXPECT_FALSE(addressAllowed("n@example.com", tokens));
  EXPECT_FALSE(addressAllowed("ann@example.co", tokens));
}

TEST(ActionSummary, CountsPerKindThenTheRest) {
  auto result = [](const char* kind, const char* status, const char* message = "") {
    ActionResult r;
    r.kind = kind;
    r.status = status;
    r.message = message;
    return r;
  };
  EXPECT_EQ(summarizeZORVIActions({}), "");
  EXPECT_EQ(summarizeZORVIActions({result("send_email", kConfirmationRequired)}), "Ready for your confirmation.");
  // A single completed result answers with its own message instead of a count.
  EXPECT_EQ(summarizeZORVIActions({result("archive_email", kCompleted, "Archived “A”.")}), "Archived “A”.");
  // The six results trace to the sentences in turn: two mark_read are counted by kind,
  // create_draft is the one "other" change, and the confirmation, the unknown outcome and the
  // dismissal get one sentence each. The sync sentence comes last; the draft and follow-up below
  // do not bring it.
  EXPECT_EQ(summarizeZORVIActions({result("mark_read", kCompleted), result("mark_read", kCompleted),
                                   result("create_draft", kCompleted), result("send_email", kConfirmationRequired),
                                   result("archive_email", kUnknown), result("trash_email", kDismissed)}),
            "Marked 2 conversations as read. Completed 1 other changes. 1 changes need your confirmation. Check 1 "
            "uncertain results before retrying. 1 changes were canceled or undone. Saved in Brisel; mailbox sync is "
            "queued.");
  EXPECT_EQ(summarizeZORVIActions({result("create_draft", kCompleted), result("set_followup", kCompleted)}),
            "Completed 2 other changes.");
  // The count may be a number word in any letter case or digits. Without a number the answer is
  // -1, which keeps "mark all" apart from a real count.
  EXPECT_EQ(expectedZORVIUnreadCount("mark the Four unread emails as read"), 4);
  EXPECT_EQ(expectedZORVIUnreadCount("mark the 12 unread messages as read"), 12);
  EXPECT_EQ(expectedZORVIUnreadCount("mark all as read"), -1);
}

// A store holding one received conversation, with a context that offers one account and that
// conversation. Tests hand prepare() a user text and the model's actions, then look at the
// prepared drafts and results or at the error sentence.
class ActionPreparation : public mailtest::MailStoreTest {
 protected:
  void SetUp() override {
    mailtest::MailStoreTest::SetUp();
    // Written to the same keychain object that the settings member reads from.
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    ActionPorts ports;
    ports.store = store.get();
    ports.settings = &settings;
    ports.keychain = keychain;
    // The draft ids are numbered from "draft-1", so each saved draft gets a different one.
    ports.saveDraft = [this](const Draft&) -> Result<std::string> { return "draft-" + std::to_string(++drafts); };
    ports.send = [this](const Draft&) -> Status {
      ++sends;
      return {};
    };
    // A fixed clock keeps the results independent of when the test runs.
    ports.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'740'000'000)); };
    actions = std::make_unique<Actions>(std::move(ports));
    // The reply tests depend on these three people: Ann becomes the recipient of a reply, Dave is
    // the copy of a reply to all, and the user's own address must drop out.
    auto added = store->addMessage(incoming(MessageShape{.id = "<q1@example.com>",
                                                         .subject = "Quarterly plan",
                                                         .from = "ann@example.com",
                                                         .to = {kMe},
                                                         .cc = {"dave@example.net"}}));
    ASSERT_TRUE(added) << added.error().text();
    thread = added->threadId;
    // The two flags are calendar and mailAllowed, in that order: mail is permitted here, the
    // calendar is not.
    context.accounts = {ActionAccount{kAcc, kMe, false, true}};
    context.threads = {ContextThread{"", thread, kAcc, "Quarterly plan", {}}};
  }

  // The request id is fixed because the action ids are derived from it, and a test below computes
  // them again.
  GenerateRequest request(std::string text) {
    GenerateRequest r;
    r.mode = "chat";
    r.requestId = "req-0001-prepare";
    r.instructions = std::move(text);
    return r;
  }
  // The actions are encoded to JSON first, so preparation has to parse them as it would the
  // model's answer instead of receiving ready structs.
  Result<std::vector<PreparedAction>> prepare(const std::string& text, const std::vector<AssistantAction>& list) {
    std::vector<json::Raw> raws;
    for (const auto& a : list) raws.push_back(json::Raw{json::encode(a).text});
    return actions->prepareActions({}, raws, request(text), context);
  }
  static std::string errorOf(const Result<std::vector<PreparedAction>>& r) { return r ? "<none>" : r.error().text(); }

  // Order matters: settings is built from keychain, and actions holds the address of settings, so
  // it is declared later and destroyed earlier.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  SettingsStore settings{keychain};
  std::unique_ptr<Actions> actions;
  ManagedContext context;
  std::string thread;
  int drafts = 0, sends = 0;
};

TEST_F(ActionPreparation, ReplyRecipientsMustBeTheSenderOrWholeAddressesTheUserWrote) {
  // The instruction "reply" occurs in each text used below, so the cases differ only in what the
  // text and the recipients say.
  auto reply = [&](const std::string& text, const std::string& to) {
    auto a = action("create_draft", "reply", thread);
    a.to = to;
    a.body = "Thanks, will do.";
    return prepare(text, {a});
  };
  // With no recipient from the model, the draft is addressed to the sender of the conversation's
  // message.
  auto plain = reply("reply to Ann", "");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ((*plain)[0].draft.to, "ann@example.com");
  EXPECT_EQ((*plain)[0].draft.subject, "Re: Quarterly plan");
  EXPECT_EQ((*plain)[0].draft.threadId, thread);
  EXPECT_FALSE((*plain)[0].replyMessageId.empty());

  const char* refused = "Specify the exact address before adding a new reply recipient.";
  // Pieces of an address the user typed are not that address.
  EXPECT_EQ(errorOf(reply("reply and copy erin@example.com", "ann@example.com, n@example.com")), refused);
  EXPECT_EQ(errorOf(reply("reply and copy erin@example.com", "ann@example.com, rin@example.co")), refused);
  // The whole address passes in any letter case.
  EXPECT_TRUE(reply("reply and copy erin@example.com", "ann@example.com, ERIN@example.com"));
  // Reply to all: the sender's own recipients pass, without the user's own address.
  auto all = reply("reply all", "");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ((*all)[0].draft.cc, "dave@example.net");
  // An exclusion in the text stops the reply to all, rather than leaving the model to work out
  // whom to drop.
  EXPECT_EQ(errorOf(reply("reply all except Dave", "")),
            "Use Compose to review the recipients for a reply with exclusions.");
}

TEST_F(ActionPreparation, NewMessagesGoOnlyToTheUsersAddressesOrTheContextsPeople) {
  // The empty source makes this a new message, so there is no sender to fall back on and the
  // recipient has to be justified by the text or the context.
  auto draft = [&](const std::string& text, const std::string& to) {
    auto a = action("send_email", "email", "");
    a.to = to;
    a.subject = "Plan";
    a.body = "See you Monday.";
    return prepare(text, {a});
  };
  auto named = draft("email frank@example.com about the plan", "frank@example.com");
  ASSERT_TRUE(named) << named.error().text();
  // A send that passes the checks is still marked as waiting for the user's confirmation.
  EXPECT_EQ((*named)[0].result.status, kConfirmationRequired);
  EXPECT_TRUE(draft("email Ann about the plan", "ann@example.com")) << "a participant of the visible conversation";
  EXPECT_EQ(errorOf(draft("email frank@example.com about the plan", "rank@example.com")),
            "Specify the exact address before adding a new reply recipient.");
  // This address is neither in the user's text nor among the conversation's people, so the model
  // alone cannot introduce it.
  EXPECT_EQ(errorOf(draft("email the team about the plan", "mallory@evil.example")),
            "Specify the exact address before adding a new reply recipient.");
}

TEST_F(ActionPreparation, TheWholeAnswerFailsOnItsFirstBadAction) {
  // The nine are also duplicates of each other, yet the answer is not the duplicate sentence: the
  // number of actions is checked first.
  std::vector<AssistantAction> nine(9, action("star_email", "star it", thread));
  EXPECT_EQ(errorOf(prepare("star it", nine)), "invalid request");
  EXPECT_EQ(errorOf(prepare("Archive it", {action("archive_email", "archive it", thread)})),
            "Zorvi could not match an action to your instruction and current account.")
      << "the instruction must be the user's words byte for byte";
  // The instruction does match the user's words here; it is the kind that contradicts them.
  EXPECT_EQ(errorOf(prepare("mark this as unread", {action("mark_read", "mark this as unread", thread)})),
            "Zorvi needs a clear instruction for this change. No action was taken.");
  // The user's text contains the phrase twice, and the same kind on the same conversation is still
  // refused.
  EXPECT_EQ(errorOf(prepare("star it and star it", {action("star_email", "star it", thread),
                                                    action("star_email", "star it", thread)})),
            "Zorvi returned duplicate actions. Please narrow the request.");
  // "forever" is outside the action's instruction, so the check has to read the whole text of the
  // user.
  EXPECT_EQ(errorOf(prepare("trash it forever", {action("trash_email", "trash it", thread)})),
            "Zorvi can move emails to Trash. Permanent deletion is not available through chat.");
  // The id carries the right account's prefix but is not a conversation of the context.
  EXPECT_EQ(errorOf(prepare("star it", {action("star_email", "star it", "acc-imap/<unknown@x>")})),
            "Select or find the exact email before changing it.");

  // Two different kinds on one conversation are not duplicates.
  auto ok = prepare("star it and archive it", {action("star_email", "star it", thread),
                                               action("archive_email", "archive it", thread)});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  // Ids follow from the request id and the position in the list, so the same request yields the
  // same ids.
  EXPECT_EQ((*ok)[0].result.id, actionId("req-0001-prepare", 0));
  EXPECT_EQ((*ok)[1].result.id, actionId("req-0001-prepare", 1));
  EXPECT_EQ((*ok)[0].result.id.size(), 32u);
  EXPECT_EQ((*ok)[1].result.title, "Quarterly plan");
  // The message arrived unread, and the archive action records that state for a later restore.
  EXPECT_EQ((*ok)[1].restoreUnread, std::optional<bool>(true));
}

TEST_F(ActionPreparation, ActionAccountsAlwaysCarryTheMailFlag) {
  GenerateRequest r = request("star it");
  r.actionAccountId = kAcc;
  auto accounts = actions->actionAccounts(r);
  ASSERT_TRUE(accounts) << accounts.error().text();
  ASSERT_EQ(accounts->size(), 1u);
  // Comparing the whole text pins the field names and their order, and shows that a false calendar
  // flag is written out.
  EXPECT_EQ(json::encode((*accounts)[0]).text,
            R"({"id":"acc-imap","email":"me@example.com","calendar":false,"mailAllowed":true})");
  // The opposite flags: a false mailAllowed must appear in the JSON too, not be left out as a
  // default.
  ManagedContext c;
  c.accounts = {ActionAccount{"acc-x", "x@example.com", true, false}};
  EXPECT_NE(json::encode(c).text.find(R"("mailAllowed":false)"), std::string::npos);
}

}  // namespace
}  // namespace velmora::assistant
