// The assistant's mail actions against Dovecot with a running sync job: archiving and its undo
// when another client moved the conversation meanwhile, undo twice, and the read-all shortcut over
// the visible unread list with its push to the server and its replay.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "action_test_support.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
#include "sync/mailsync/tests/fault_proxy.hpp"
#include "sync/mailsync/tests/sync_fixture.hpp"

namespace velmora::assistant {
namespace {

using Json = nlohmann::json;

using testing::chat;
using testing::errorOf;
using testing::portsFor;

// ---- with a running sync job ----

class SyncedActions : public velmora::testing::SyncTest {
 protected:
  void SetUp() override {
    startServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    // Both folders exist before the sync starts: Archive is where archiving files mail, Lists is
    // the target of the moves.
    admin->create("Archive");
    admin->create("Lists");
  }
  // Separate from SetUp so that a test can first put mail on the server, and a derived fixture can
  // change the port the account connects to. Callers check HasFatalFailure() afterwards, because a
  // failed ASSERT in here does not end the test.
  void begin() {
    startSync(shortTimers());
    if (HasFatalFailure()) return;
    actions = std::make_unique<Actions>(portsFor(*dir.store, settings, *syncer, notices));
    actions->routes(router);
  }
  void TearDown() override {
    // Released before the base class ends the syncer and the store that the ports refer to.
    actions.reset();
    SyncTest::TearDown();
  }
  std::string threadId(const std::string& headerId) { return threadOf(headerId); }
  // Titles are left empty on purpose of the comparison: the subjects in the expected messages,
  // such as “Keep me”, therefore cannot come from the context.
  ManagedContext contextOf(const std::vector<std::string>& threads) {
    ManagedContext c;
    c.accounts = {ActionAccount{velmora::testing::kAccount, velmora::testing::kMe, false, true}};
    for (const auto& t : threads) c.threads.push_back(ContextThread{"", t, velmora::testing::kAccount, "", {}});
    return c;
  }
  // Takes the path of a chat answer: encode, prepare, run. An error in preparation is returned and
  // nothing runs. Results keep the order of the list, so tests read them by index.
  Result<std::vector<ActionResult>> run(const GenerateRequest& r, const std::vector<AssistantAction>& list,
                                        const ManagedContext& c) {
    std::vector<json::Raw> raws;
    for (const auto& a : list) raws.push_back(json::Raw{json::encode(a).text});
    auto prepared = actions->prepareActions({}, raws, r, c);
    if (!prepared) return fail(prepared.error());
    return actions->runActions({}, *prepared, r);
  }
  // Places the request in the account's unread list of the mail view, which is the list that the
  // read-all shortcut works on.
  GenerateRequest unreadView(const std::string& requestId, const std::string& text) {
    GenerateRequest r = chat(requestId, text);
    r.mailContext = MailScope{velmora::testing::kAccount, "unread", ""};
    r.appContext = AppContext{"mail", "", "", "", ""};
    return r;
  }
  // Counts conversations in the local store, not messages and not flags on the server.
  std::int64_t unreadThreads() { return count("SELECT count(*) FROM threads WHERE unread = 1"); }

  SettingsStore settings{keychain};
  std::atomic<int> notices{0};
  std::unique_ptr<Actions> actions;
  http::Router router;
};

TEST_F(SyncedActions, UndoOfAnArchiveMovedOnTheServerMeanwhileIsRefused) {
  admin->append("INBOX", velmora::testing::message("keep@x", "Keep me"));
  begin();
  if (HasFatalFailure()) return;
  std::string thread = threadId("keep@x");
  AssistantAction archive;
  archive.kind = "archive_email";
  archive.accountId = velmora::testing::kAccount;
  archive.sourceID = thread;
  archive.instruction = "archive it";
  auto done = run(chat("req-archive-0001", "archive it"), {archive}, contextOf({thread}));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ((*done)[0].status, kCompleted) << (*done)[0].message;
  EXPECT_EQ((*done)[0].message, "Archived “Keep me”. Saved in Brisel; mailbox sync is queued.");
  // An undo id equal to the action's own id tells that this result can be undone.
  ASSERT_EQ((*done)[0].undoId, (*done)[0].id);
  EXPECT_EQ(notices.load(), 1);
  syncNow();
  // The mail must be in the server's Archive before the other client acts, or the doveadm command
  // below would find nothing to move.
  waitFor([&] { return admin->uids("Archive").size() == 1; }, "the archive to reach the server");

  // Another client moves it on.
  admin.reset();
  // The move goes past the syncer entirely, so the store learns of it from a later pass. ALL is
  // precise enough because Archive holds one message.
  std::string cmd = fmt::format("doveadm -c '{}' move -u alice Lists mailbox Archive ALL", dovecot->configFile());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  admin = std::make_unique<velmora::testing::Admin>(dovecot->plainPort());
  syncNow();
  // The undo judges by what the store knows. Asked before this pass, it would still see the
  // conversation in Archive.
  waitFor([&] { return count("SELECT count(*) FROM thread_mailboxes tm JOIN mailboxes m ON m.id = tm.mailbox_id "
                             "WHERE m.name = 'Lists'") == 1; },
          "the pass to see the move");
  auto undo = router.serveInProcess("POST", "/ai/actions/" + (*done)[0].id + "/undo", "");
  EXPECT_EQ(undo.status, 400);
  EXPECT_EQ(errorOf(undo), "This email moved again. Review it before undoing.");
  // The refusal left the mail where the other client put it.
  EXPECT_EQ(admin->uids("Lists").size(), 1u);
}

// The archive's MOVE is on its way to the server when the user acts again: an undo at once takes
// the conversation back to the inbox, and a move by hand to the trash makes the later undo refuse,
// however the pushes of the two interleave.
struct ActAgainCase {
  const char* name;
  const char* byHand;     // where the user moves the conversation meanwhile ("" for nowhere)
  bool undoAtOnce;        // undo while the archive is being pushed, or once all is pushed
  int undoStatus;
  const char* undoAnswer;  // the message, or the error
  const char* folder;      // where the mail ends, on the server and in the store
};

// Puts a proxy between the account and the server that can hold back a chosen command, so a test
// can act while the archive is still under way.
class ActingAgainWhileTheArchiveIsPushed : public SyncedActions, public ::testing::WithParamInterface<ActAgainCase> {
 protected:
  void SetUp() override {
    SyncedActions::SetUp();
    if (HasFatalFailure()) return;
    admin->create("Trash");
    // The proxy needs the port of the running server, so it follows the base SetUp, and
    // accountPort is set before begin() starts the sync.
    proxy = std::make_unique<velmora::testing::FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }
  std::unique_ptr<velmora::testing::FaultProxy> proxy;
};

TEST_P(ActingAgainWhileTheArchiveIsPushed, TheUndoTellsTheTruth) {
  const auto& c = GetParam();
  admin->append("INBOX", velmora::testing::message("again@x", "Act again"));
  begin();
  if (HasFatalFailure()) return;
  std::string thread = threadId("again@x");
  // Set before the archive runs, otherwise the MOVE could pass before the proxy starts to hold it.
  proxy->hold("UID MOVE");
  AssistantAction archive;
  archive.kind = "archive_email";
  archive.accountId = velmora::testing::kAccount;
  archive.sourceID = thread;
  archive.instruction = "archive it";
  auto done = run(chat("req-again-00001", "archive it"), {archive}, contextOf({thread}));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ((*done)[0].status, kCompleted) << (*done)[0].message;
  // From here on the archive is done in the store but not yet on the server, which is the state
  // both cases start from.
  waitFor([&] { return proxy->holding(); }, "the archive to be sent");

  const std::string undoPath = "/ai/actions/" + (*done)[0].id + "/undo";
  std::optional<http::InProcessAnswer> undo;
  if (*c.byHand) {
    // The move by hand changes the store directly, and waking the syncer tells it that there is
    // something new to push.
    ASSERT_TRUE(dir.store->Move(thread, c.byHand));
    syncer->Wake(velmora::testing::kAccount);
  }
  // Answered while the MOVE is still held, so this undo cannot wait for the server. This line and
  // its counterpart below test opposite values, so exactly one of them fills in the answer.
  if (c.undoAtOnce) undo = router.serveInProcess("POST", undoPath, "");
  proxy->release();
  // An empty queue means that the archive and whatever followed it have been pushed; only then do
  // the late undo and the comparison with the server make sense.
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the queue to be pushed");
  if (!c.undoAtOnce) undo = router.serveInProcess("POST", undoPath, "");
  syncNow();

  EXPECT_EQ(undo->status, c.undoStatus) << undo->body;
  auto answer = Json::parse(undo->body);
  // A successful undo answers with a message, a refused one with an error.
  EXPECT_EQ(answer.contains("message") ? answer["message"] : answer["error"], c.undoAnswer);
  // The mail must be in one folder and gone from the other two, on both sides. For the undo at
  // once that is INBOX 1, Archive 0 and Trash 0; a copy left in Archive would fail here.
  for (const char* folder : {"INBOX", "Archive", "Trash"}) {
    SCOPED_TRACE(folder);
    bool here = std::string(folder) == c.folder;
    EXPECT_EQ(admin->uids(folder).size(), here ? 1u : 0u);
    // In the store a mailbox id is the account, a slash and the folder name.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM thread_mailboxes WHERE thread_id = '{}' AND mailbox_id = '{}/{}'",
                                thread, velmora::testing::kAccount, folder)),
              here ? 1 : 0);
  }
}

// The first case undoes during the push and ends in INBOX with 200. The second moves to the trash,
// undoes after the push and ends in Trash with 400. The move names its target "trash", while the
// final check uses the folder's name "Trash".
INSTANTIATE_TEST_SUITE_P(
    Actions, ActingAgainWhileTheArchiveIsPushed,
    ::testing::Values(ActAgainCase{"UndoAtOnce", "", true, 200, "Undone: “Act again”. Mailbox sync is queued.", "INBOX"},
                      ActAgainCase{"TrashedByHandThenUndo", "trash", false, 400,
                                   "This email moved again. Review it before undoing.", "Trash"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncedActions, UndoRestoresOnceAndAnswersUndoneAgain) {
  admin->append("INBOX", velmora::testing::message("star@x", "Star me"));
  begin();
  if (HasFatalFailure()) return;
  std::string thread = threadId("star@x");
  AssistantAction star;
  star.kind = "star_email";
  star.accountId = velmora::testing::kAccount;
  star.sourceID = thread;
  star.instruction = "star it";
  auto done = run(chat("req-star-00001", "star it"), {star}, contextOf({thread}));
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ((*done)[0].status, kCompleted);
  const std::string path = "/ai/actions/" + (*done)[0].id + "/undo";
  // The first undo changes the conversation, so its message says that a sync is queued.
  auto first = router.serveInProcess("POST", path, "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body)["message"], "Undone: “Star me”. Mailbox sync is queued.");
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE starred = 1"), 0);
  // The repeat is no error: it answers 200 with the state reached earlier, and without the sync
  // sentence because nothing new is queued.
  auto again = router.serveInProcess("POST", path, "");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["status"], "undone");
  EXPECT_EQ(Json::parse(again.body)["message"], "Undone: “Star me”.");
  // The undo updates the entry of its action; the history does not gain a second one.
  auto history = Json::parse(router.serveInProcess("GET", "/ai/actions", "").body);
  ASSERT_EQ(history["actions"].size(), 1u);
  EXPECT_EQ(history["actions"][0]["status"], "undone");
}

TEST_F(SyncedActions, MarkAllReadMarksTheVisibleUnreadThroughTheActionPath) {
  for (int i = 0; i < 3; ++i)
    admin->append("INBOX", velmora::testing::message(fmt::format("u{}@x", i), fmt::format("Unread {}", i)));
  begin();
  if (HasFatalFailure()) return;
  // The expected sentences below name three conversations, so the store must have them all first.
  ASSERT_EQ(unreadThreads(), 3);

  // The user says 4 while the view has 3. The request is recognised as this shortcut, hence
  // handled, but it is refused as a whole and no conversation is marked.
  auto mismatch = actions->markVisibleUnread({}, unreadView("req-unread-0001", "Mark the 4 unread emails as read"));
  ASSERT_TRUE(mismatch.handled);
  ASSERT_TRUE(mismatch.error);
  EXPECT_EQ(mismatch.error->text(),
            "This view now has 3 unread conversations. No changes were made. Check the list and ask again.");
  EXPECT_EQ(unreadThreads(), 3);

  // Kept in a variable because the replay further down is found by sending the same request again.
  const GenerateRequest request = unreadView("req-unread-0002", "Mark all as read");
  auto marked = actions->markVisibleUnread({}, request);
  ASSERT_TRUE(marked.handled);
  ASSERT_FALSE(marked.error) << marked.error->text();
  auto answer = Json::parse(marked.answer.text);
  EXPECT_EQ(answer["text"], "Marked 3 conversations as read. Saved in Brisel; mailbox sync is queued. No unread "
                            "conversations remain in this view.");
  // Each conversation gets an action of its own, which is what allows one of them to be undone
  // separately below.
  EXPECT_EQ(answer["actions"].size(), 3u);
  EXPECT_EQ(answer["sources"], Json::array());
  EXPECT_EQ(unreadThreads(), 0);

  // The push reaches the server.
  syncNow();
  waitFor([&] {
    auto flags = admin->flags("INBOX");
    // The size is checked first since all_of is true for an empty list, which would end the wait
    // too early.
    return flags.size() == 3 && std::all_of(flags.begin(), flags.end(), [](const auto& f) {
             return std::find(f.second.begin(), f.second.end(), "\\Seen") != f.second.end();
           });
  }, "\\Seen on the server");

  // A repeat answers the saved text without doing anything.
  auto replay = actions->replayActionRequest(request);
  ASSERT_TRUE(replay) << replay.error().text();
  ASSERT_TRUE(*replay);
  // The outer result tells whether the lookup worked, the inner optional whether an answer was
  // saved. The text must be identical, not merely equal as JSON.
  EXPECT_EQ(**replay, marked.answer.text);

  // One thread undone since: the repeat shows it and a fresh summary.
  auto undo = router.serveInProcess("POST", "/ai/actions/" + answer["actions"][0]["id"].get<std::string>() + "/undo", "");
  ASSERT_EQ(undo.status, 200) << undo.body;
  auto again = actions->replayActionRequest(request);
  ASSERT_TRUE(again && *again);
  auto updated = Json::parse(**again);
  EXPECT_EQ(updated["actions"][0]["status"], "undone");
  // Three marked less one undone leaves 2, and the undone one is counted as canceled. The sentence
  // saying that no unread conversations remain is gone.
  EXPECT_EQ(updated["text"], "Marked 2 conversations as read. 1 changes were canceled or undone. Saved in Brisel; "
                             "mailbox sync is queued.");
}

TEST_F(SyncedActions, NineUnreadAskToNarrowTheList) {
  // One more than the eight conversations the shortcut accepts.
  for (int i = 0; i < 9; ++i)
    admin->append("INBOX", velmora::testing::message(fmt::format("n{}@x", i), fmt::format("Note {}", i)));
  begin();
  if (HasFatalFailure()) return;
  auto nine = actions->markVisibleUnread({}, unreadView("req-unread-0009", "mark all as read"));
  // Refused but handled: the shortcut answers this request itself, and the nine conversations stay
  // unread.
  ASSERT_TRUE(nine.handled && nine.error);
  EXPECT_EQ(nine.error->text(), "This view has 9 unread conversations. Narrow the list to at most eight, or use the "
                                "mailbox’s Mark all as read command.");
  EXPECT_EQ(unreadThreads(), 9);
  // The text mentions unread mail but does not ask to mark it, so the shortcut declines and
  // reports no handling.
  auto notMine = actions->markVisibleUnread({}, unreadView("req-unread-0010", "summarise my unread mail"));
  EXPECT_FALSE(notMine.handled);
}

TEST_F(SyncedActions, LabellingKeepsTheOriginalAndMovingFilesIt) {
  admin->append("INBOX", velmora::testing::message("bill@x", "Water bill"));
  admin->append("INBOX", velmora::testing::message("trip@x", "Trip plan"));
  begin();
  if (HasFatalFailure()) return;
  std::string bill = threadId("bill@x"), trip = threadId("trip@x");
  AssistantAction label;
  label.kind = "label_email";
  label.accountId = velmora::testing::kAccount;
  label.sourceID = bill;
  // For the filing kinds, summary carries the name of the folder. SetUp does not create Receipts,
  // so filing has to create it.
  label.summary = "Receipts";
  label.instruction = "label the bill Receipts";
  AssistantAction move;
  move.kind = "move_email";
  move.accountId = velmora::testing::kAccount;
  move.sourceID = trip;
  move.summary = "Lists";
  // The user wrote "lists" in lower case while the folder is "Lists"; the instruction copies the
  // user's words, the summary names the folder.
  move.instruction = "move the trip to lists";
  // The text contains both instructions word for word, as preparation demands of each action.
  auto done = run(chat("req-filing-0001", "label the bill Receipts and move the trip to lists"), {label, move},
                  contextOf({bill, trip}));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)[0].message, "Filed “Water bill” in “Receipts”. Original copies were kept.");
  EXPECT_EQ((*done)[1].message, "Filed “Trip plan” in “Lists”.");
  EXPECT_TRUE((*done)[0].undoId.empty()) << "filing into a named folder is not undone";
  // The server is read with no sync pass or wait in between: filing has reached it by the time the
  // run returns.
  EXPECT_EQ(admin->uids("Receipts").size(), 1u);
  EXPECT_EQ(admin->uids("Lists").size(), 1u);
  // Two messages started in INBOX. The labelled bill keeps its original there and the moved trip
  // leaves, so one remains.
  EXPECT_EQ(admin->uids("INBOX").size(), 1u);
}

}  // namespace
}  // namespace velmora::assistant
