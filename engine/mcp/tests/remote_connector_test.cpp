// The remote connector against the TLS fake of the hosted service: what a poll may bring and
// what it leads to, how each kind of job is answered, the token read anew at every pass, the
// redirects it follows, and the status word through starts, stops and failures.
#include <condition_variable>

#include "mcp/remote_redirect.hpp"
#include "mcp/tests/agent_fixture.hpp"
#include "mcp/tests/remote_fixture.hpp"

using namespace velmora;
using namespace velmora::agenttest;
using namespace std::chrono_literals;

namespace {

// The suite drives the manager's polling loop from outside: a test fills the fake's queues,
// switches the remote side on and then watches recorded calls, posted results and the status word
// with `within`, because the loop works on a thread of its own. Two places let a test stop that
// thread at a known point: the token callback, through `tokenGate`, and the send, through
// HeldSyncer. The timers are copied into the config by rebuild(), so a test that changes them must
// call it again, while `idleHold` and the reply queues are read by the fake as each request comes
// in.
const char* kRefusedWrite =
    "Direct MCP writes are not enabled for this connection. Enable write access in Brisel settings or reconnect "
    "with a write-enabled remote grant.";

// Sends that wait until the test lets them go, so a job can be caught while it runs.
class HeldSyncer : public RecordingSyncer {
 public:
  // The wait gives up `gate` while it sleeps, which is what lets release() take the same mutex.
  // `entered` is set under that mutex too, so a test waiting on `changed` cannot miss it. The
  // inner block drops the lock before the send is recorded.
  Status Send(const Draft& d) override {
    {
      std::unique_lock lock(gate);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    return RecordingSyncer::Send(d);
  }
  // The flag stays set, so later sends pass straight through and a second call, such as the one in
  // TearDown after a test has already released, changes nothing.
  void release() {
    std::lock_guard lock(gate);
    released = true;
    changed.notify_all();
  }
  std::mutex gate;
  std::condition_variable changed;
  bool entered = false, released = false;
};

class Remote : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so the base set-up may have
    // failed and still come back here; without this check rebuild() would go on with a store that
    // may not exist.
    if (HasFatalFailure()) return;
    rebuild();
  }
  void TearDown() override {
    // Both holds are lifted before the base tears down. A test that failed early may have left the
    // loop inside Send or the token gate, and destroying the manager joins the loop.
    held.release();
    letGo = true;
    AgentTest::TearDown();
  }
  void rebuild(MailSyncer* sy = nullptr) {
    // The old manager goes first, which ends its loop, so two managers are not at work on the same
    // store, data directory and fake at once.
    manager.reset();
    mcpManager::Config config;
    config.store = store.get();
    config.sy = sy ? sy : &syncer;
    config.dir = (dir / "data").string();
    // This runs on the loop's thread. Gate and token are copied under the lock and the gate is
    // called after it is dropped, so a held gate does not block setToken() or a test that swaps
    // the gate. The token returned is the one that was current before the hold.
    config.remoteToken = [this]() -> Result<std::string> {
      std::function<void()> gate;
      std::string token;
      {
        std::lock_guard lock(tokenMu);
        gate = tokenGate;
        token = hostedToken;
      }
      if (gate) gate();
      return token;
    };
    // Copies `jobs.timers` as they stand now; changing them afterwards has no effect on this
    // manager.
    jobs.configure(config);
    manager = std::make_unique<mcpManager>(std::move(config));
  }
  void setToken(const std::string& t) {
    std::lock_guard lock(tokenMu);
    hostedToken = t;
  }
  void switchOn() {
    // The token has to be there first, since setRemoteEnabled(true) refuses to start without one.
    setToken("tok-one");
    auto on = manager->setRemoteEnabled(true);
    ASSERT_TRUE(on) << on.error().text();
  }
  // The result posted for the job `id`, waiting for it.
  Json resultFor(const std::string& id) {
    // Stays null when ten seconds pass without a result, which is why the job tables assert
    // is_object() before they read a member.
    Json found;
    within([&] {
      for (const auto& r : jobs.results())
        if (r.value("jobId", "") == id) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  bool statusBecomes(const std::string& word, std::chrono::milliseconds limit = 10s) {
    // The word is sampled about every five milliseconds, so one that shows for less time can be
    // missed. Tests that look for "error" lengthen `errorWait` or hold the loop for that reason.
    return within([&] { return manager->remoteStatus() == word; }, limit);
  }

  HostedJobs jobs;
  std::mutex tokenMu;
  // Guarded by `tokenMu`, like the token itself. When it is empty the callback returns at once.
  std::function<void()> tokenGate;
  HeldSyncer held;
  // A gate sets `holding` from the loop's thread to say it has been reached, then spins until the
  // test sets `letGo`. As `letGo` is not reset, a gate holds once and lets later passes through.
  std::atomic<bool> holding{false}, letGo{false};
};

TEST_F(Remote, StartsOnlyWithATokenAndStopsWithTheSetting) {
  auto refused = manager->setRemoteEnabled(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid request: connect your Brisel account before enabling remote MCP");
  EXPECT_TRUE(jobs.polls_seen().empty());

  switchOn();
  // A second poll means the answer to the first has been dealt with, so the status read next is
  // settled.
  ASSERT_TRUE(within([&] { return jobs.polls_seen().size() >= 2; }));
  EXPECT_EQ(manager->remoteStatus(), "connected");
  EXPECT_EQ(jobs.polls_seen().front().header("Authorization"), "Bearer tok-one");

  ASSERT_TRUE(manager->setRemoteEnabled(false));
  EXPECT_EQ(manager->remoteStatus(), "disabled");
  // Longer than the 200 ms for which the fake holds an idle poll, so a poll still open at the stop
  // is over before the count is taken. The second sleep then has to leave that count unchanged.
  std::this_thread::sleep_for(300ms);
  auto polls = jobs.polls_seen().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(jobs.polls_seen().size(), polls) << "the loop ended";
}

TEST_F(Remote, ATokenRenewedBetweenPollsIsUsedAtOnceAndAMissingOneDisconnects) {
  switchOn();
  ASSERT_TRUE(within([&] { return !jobs.polls_seen().empty(); }));
  setToken("tok-two");
  // Looks at the latest poll, because the one already open when the token changed still carries
  // the old token. back() is valid here, as the wait above saw at least one poll.
  ASSERT_TRUE(within([&] { return jobs.polls_seen().back().header("Authorization") == "Bearer tok-two"; }));
  // An empty token ends the polling rather than sending polls without one: the status turns to
  // "disconnected" and the number of polls stands still.
  setToken("");
  EXPECT_TRUE(statusBecomes("disconnected"));
  std::this_thread::sleep_for(300ms);
  auto polls = jobs.polls_seen().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(jobs.polls_seen().size(), polls);
}

TEST_F(Remote, ABadPollIsAnErrorAndTheLoopGoesOn) {
  jobs.timers.errorWait = 1500ms;  // long enough to see the word
  rebuild();
  std::string exact = Json({{"job", nullptr}, {"pad", ""}}).dump();
  // Each letter of padding adds one byte to the dump. The object with an empty pad takes 21 bytes,
  // so 65515 letters bring it to exactly 65536, and 65516 make the body one byte too long.
  exact = Json({{"job", nullptr}, {"pad", std::string(65536 - exact.size(), 'x')}}).dump();
  ASSERT_EQ(exact.size(), 65536u);
  std::string over = Json({{"job", nullptr}, {"pad", ""}}).dump();
  over = Json({{"job", nullptr}, {"pad", std::string(65537 - over.size(), 'x')}}).dump();
  ASSERT_EQ(over.size(), 65537u);

  struct Case {
    const char* name;
    Reply reply;
    bool error;
  } cases[] = {
      {"65536 bytes", Reply{200, exact, {}, {}, {}, false}, false},
      {"65537 bytes", Reply{200, over, {}, {}, {}, false}, true},
      {"status 500", Reply{500, "{}", {}, {}, {}, false}, true},
      {"not JSON", Reply{200, "<html>", {}, {}, {}, false}, true},
      {"redirect to another port", assistant::testing::redirectTo("https://api.brisel.app:8443/api/connector/next"),
       true},
      {"redirect to http", assistant::testing::redirectTo("http://api.brisel.app/api/connector/next"), true},
      {"redirect to another host", assistant::testing::redirectTo("https://evil.example/api/connector/next"), true},
  };
  switchOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case from "connected" also proves that the loop recovered from the error of
    // the case before.
    ASSERT_TRUE(statusBecomes("connected"));
    // The count is taken before the reply is queued. With five polls seen, the sixth can take the
    // reply and a seventh shows that its answer was handled. After an error the loop pauses for
    // `errorWait`, so the wait below also ends on the status word.
    auto before = jobs.polls_seen().size();
    jobs.queue(c.reply);
    // The queued answer went out and one more poll followed.
    ASSERT_TRUE(within([&] { return jobs.polls_seen().size() >= before + 2 || manager->remoteStatus() == "error"; }));
    if (c.error) {
      EXPECT_TRUE(statusBecomes("error", 1s));
    } else {
      ASSERT_TRUE(within([&] { return jobs.polls_seen().size() >= before + 2; }));
      EXPECT_EQ(manager->remoteStatus(), "connected");
    }
  }
  for (const auto& c : jobs.fake.calls()) EXPECT_EQ(c.path.find("8443"), std::string::npos);
}

TEST_F(Remote, AnIdlePollHeldPastOurOwnDeadlineIsAnEmptyPoll) {
  jobs.idleHold = 2500ms;  // longer than the engine's own poll deadline
  // If a poll that ran out of time counted as a failure, the loop would now stay in "error" for
  // five seconds, long enough for the sampling below to see it.
  jobs.timers.errorWait = 5000ms;
  rebuild();
  switchOn();
  bool sawError = false;
  within([&] {
    // Remembers an error seen at any sample; a single look at the end would miss one that had
    // already cleared.
    sawError = sawError || manager->remoteStatus() == "error";
    return jobs.polls_seen().size() >= 3;
  });
  EXPECT_GE(jobs.polls_seen().size(), 3u);
  EXPECT_FALSE(sawError);
  EXPECT_EQ(manager->remoteStatus(), "connected");
}

TEST_F(Remote, AnAllowedRedirectIsFollowedWithTheToken) {
  jobs.queue(assistant::testing::redirectTo("/api/connector/next?moved=1", 307));
  // The redirect target, with its query, is not `kNextPath`, so answer() passes it to this handler
  // and would reply 404 without it. It is set before the loop starts because the fake reads it
  // from its own threads.
  jobs.onOther = [](const SeenCall&) { return assistant::testing::json200({{"job", nullptr}}); };
  switchOn();
  ASSERT_TRUE(within([&] {
    for (const auto& c : jobs.fake.calls())
      if (c.path == "/api/connector/next?moved=1") return c.header("Authorization") == "Bearer tok-one";
    return false;
  }));
  EXPECT_EQ(manager->remoteStatus(), "connected");
}

TEST_F(Remote, TheRedirectRule) {
  const std::string home = "https://api.brisel.app/api/connector/next";
  // `earlier` lists the addresses that came before `next`, so its length limits the chain: after
  // three entries a redirect is still followed, after four it is not. The host is compared without
  // regard to case and port 443 counts as the default. An http address among the earlier ones
  // refuses even a good `next`.
  struct Case {
    std::string next;
    std::vector<std::string> earlier;
    bool follow;
  } cases[] = {
      {"https://api.brisel.app/x", {home}, true},
      {"https://API.Brisel.app:443/x", {home}, true},
      {"https://api.brisel.app/x", {home, home, home}, true},
      {"https://api.brisel.app/x", {home, home, home, home}, false},
      {"https://api.brisel.app:8443/x", {home}, false},
      {"http://api.brisel.app/x", {home}, false},
      {"https://user@api.brisel.app/x", {home}, false},
      {"https://api.brisel.app.evil.example/x", {home}, false},
      {"https://api.brisel.app/x", {"http://api.brisel.app/"}, false},
      {"not a url", {home}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkBriselRedirect(c.next, c.earlier, "api.brisel.app"), c.follow) << c.next << " after "
                                                                                  << c.earlier.size();
}

TEST_F(Remote, EachKindOfJobIsAnsweredWithItsResultOrOneOfTheFixedTexts) {
  // With local writes off, the job's own `allowWrite` is the one thing that can let create_task
  // through.
  exec("UPDATE mcp_settings SET write_enabled = 0 WHERE id = 1");
  // Forty long tasks: a task list far over the result limit.
  for (int i = 0; i < 40; ++i)
    exec(fmt::format("INSERT INTO tasks (id, title, notes, updated_at) VALUES ('task-big-{}', 'Big {}', '{}', "
                     "'2026-01-01T00:00:00.000Z')",
                     i, i, std::string(8000, 'n')));
  // An id of 257 characters is refused, yet the answer still goes out under that id, which is how
  // resultFor() finds it.
  const std::string longId(257, 'j');
  // The refused and the allowed job share these arguments, request id included, so the refusal
  // must not use the id up: the second job still has to end as "completed".
  const Json task = {{"requestId", "req-remote-01"}, {"task", {{"title", "From afar"}, {"status", "todo"}}}};
  struct Case {
    std::string id;
    Json job;
    bool isError;
    Json result;  // null: only checked to be no error object
  } cases[] = {
      {longId, {{"id", longId}, {"tool", "list_accounts"}}, true, {{"error", "invalid job"}}},
      {"line\nbreak", {{"id", "line\nbreak"}, {"tool", "list_accounts"}}, true, {{"error", "invalid job"}}},
      {"big-args",
       {{"id", "big-args"}, {"tool", "prepare_task"}, {"arguments", {{"title", std::string(33000, 't')}}}},
       true,
       {{"error", "invalid job"}}},
      {"no-tool", {{"id", "no-tool"}, {"tool", "format_disk"}}, true,
       {{"error", "This Velmora tool request could not be completed."}}},
      {"write-refused", {{"id", "write-refused"}, {"tool", "create_task"}, {"arguments", task}}, true,
       {{"error", kRefusedWrite}}},
      {"write-allowed",
       {{"id", "write-allowed"}, {"tool", "create_task"}, {"arguments", task}, {"allowWrite", true}},
       false,
       nullptr},
      {"prepare", {{"id", "prepare"}, {"tool", "prepare_task"}, {"arguments", {{"title", "Call Bob"}, {"status", "todo"}}}},
       false, nullptr},
      {"too-large", {{"id", "too-large"}, {"tool", "list_tasks"}}, true,
       {{"error", "The tool result exceeded its safe size limit."}}},
  };
  switchOn();
  jobs.queueJob({{"id", ""}, {"tool", "list_accounts"}});  // no usable id: no answer
  // Each poll takes one reply from the front of the queue, so the jobs run in table order and
  // "write-refused" comes before "write-allowed".
  for (const auto& c : cases) jobs.queueJob(c.job);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json posted = resultFor(c.id);
    ASSERT_TRUE(posted.is_object());
    EXPECT_EQ(posted["isError"], c.isError);
    if (!c.result.is_null())
      EXPECT_EQ(posted["result"], c.result);
    else
      EXPECT_FALSE(posted["result"].is_object() && posted["result"].contains("error")) << posted.dump();
  }
  EXPECT_EQ(resultFor("write-allowed")["result"]["status"], "completed");
  // The default "x" keeps a post without the member from counting as an empty id; what is ruled
  // out is an answer to the job queued with id "".
  for (const auto& r : jobs.results()) EXPECT_NE(r.value("jobId", "x"), "");
  // Members in key order.
  for (const auto& c : jobs.fake.calls())
    if (c.path == kResultPath) {
      // rfind with position 0 can match only at the very start of the body. "isError" sorts before
      // "jobId" and "result", so it has to come first.
      EXPECT_EQ(c.body.rfind("{\"isError\":", 0), 0u) << c.body.substr(0, 80);
      EXPECT_EQ(c.header("Content-Type"), "application/json");
      EXPECT_EQ(c.header("Authorization"), "Bearer tok-one");
    }
}

TEST_F(Remote, AResultTheServiceRefusesShowsAsAnError) {
  jobs.resultStatus = 500;
  switchOn();
  ASSERT_TRUE(within([&] { return !jobs.polls_seen().empty(); }));
  // Hold the next pass at its token read, right after the post.
  {
    std::lock_guard lock(tokenMu);
    // The gate lets passes through until a result post has been recorded and then stops the
    // following one. Without the hold, the next good poll could turn the status back to
    // "connected" before the test reads it.
    tokenGate = [this] {
      if (jobs.results().empty()) return;
      holding = true;
      while (!letGo) std::this_thread::sleep_for(5ms);
    };
  }
  jobs.queueJob({{"id", "refused-post"}, {"tool", "list_accounts"}});
  ASSERT_TRUE(within([&] { return holding.load(); }));
  EXPECT_EQ(manager->remoteStatus(), "error");
  EXPECT_EQ(jobs.results().size(), 1u) << "no retry";
  // The loop goes on, and its next good poll replaces "error", although the refused result was not
  // delivered.
  letGo = true;
  EXPECT_TRUE(statusBecomes("connected"));
}

TEST_F(Remote, AResultPostAnsweredWithARedirectIsNeverFollowedAndIsSentAgain) {
  // Answers 200 to other paths, so a redirect that was wrongly followed would look like a success
  // and leave its path among the calls, where the check below finds it.
  jobs.onOther = [](const SeenCall&) { return assistant::testing::json200({}); };
  switchOn();
  struct Case {
    const char* id;
    Reply answer;
  } cases[] = {
      {"moved-301", assistant::testing::redirectTo("/api/connector/elsewhere", 301)},
      {"found-302", assistant::testing::redirectTo("/api/connector/elsewhere", 302)},
      {"see-other-303", assistant::testing::redirectTo("https://api.brisel.app/api/connector/elsewhere", 303)},
      // A redirect the rule refuses is no delivery either.
      {"refused-307", assistant::testing::redirectTo("https://evil.example/api/connector/result", 307)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Queued before the job, so the redirect is ready when the result arrives. The second post
    // finds this queue empty and gets the plain 200.
    jobs.queueResultReply(c.answer);
    jobs.queueJob({{"id", c.id}, {"tool", "list_accounts"}});
    std::vector<SeenCall> posts;
    ASSERT_TRUE(within([&] {
      // `within` runs this many times, and each round collects afresh from the full list of calls.
      posts.clear();
      for (const auto& call : jobs.fake.calls())
        if (call.path == kResultPath && call.json().value("jobId", "") == c.id) posts.push_back(call);
      return posts.size() == 2;
    }));
    // The same result, posted again with its body, and nothing sent where the redirect pointed.
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[1].method, "POST");
    EXPECT_EQ(posts[1].body, posts[0].body);
    EXPECT_EQ(posts[1].header("Authorization"), "Bearer tok-one");
    for (const auto& call : jobs.fake.calls()) EXPECT_EQ(call.path.find("elsewhere"), std::string::npos);
  }
  EXPECT_TRUE(statusBecomes("connected"));
}

TEST_F(Remote, AJobThatNamesAMemberTwiceIsRefusedUnrun) {
  // Local writes are on and the jobs that name create_task ask for `allowWrite`, so a missing
  // grant cannot be what stops them.
  exec("UPDATE mcp_settings SET write_enabled = 1 WHERE id = 1");
  const std::string task = R"({"requestId":"req-twice-01","task":{"title":"Twice","status":"todo"}})";
  // The jobs are kept as text because a Json object holds each key once: built through queueJob(),
  // the repeated member would be lost before it was sent.
  struct Case {
    const char* id;
    std::string job;
  } cases[] = {
      {"tool-twice", R"({"id":"tool-twice","tool":"list_accounts","tool":"create_task","allowWrite":true,"arguments":)" +
                         task + "}"},
      {"tool-in-two-cases",
       R"({"id":"tool-in-two-cases","tool":"list_accounts","TOOL":"create_task","allowWrite":true,"arguments":)" +
           task + "}"},
      {"write-twice", R"({"id":"write-twice","tool":"create_task","allowWrite":false,"allowWrite":true,"arguments":)" +
                          task + "}"},
      {"argument-twice",
       R"({"id":"argument-twice","tool":"prepare_task","arguments":{"title":"Call Bob","title":"Wire money","status":"todo"}})"},
  };
  // Unchanged counts afterwards show that neither create_task nor prepare_task ran behind the
  // error answer.
  const auto tasksBefore = count("SELECT COUNT(*) FROM tasks");
  const auto proposalsBefore = count("SELECT COUNT(*) FROM assistant_proposals");
  switchOn();
  for (const auto& c : cases) jobs.queue(Reply{200, R"({"job":)" + c.job + "}", {}, {}, {}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json posted = resultFor(c.id);
    ASSERT_TRUE(posted.is_object());
    EXPECT_EQ(posted["isError"], true);
    EXPECT_EQ(posted["result"], Json({{"error", "invalid job"}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), tasksBefore);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), proposalsBefore);
}

TEST_F(Remote, SwitchedOffDuringTheLoopAHundredTimesEndsDisabled) {
  // Polls stay open for two seconds, so a stop can fall while one is still waiting for its answer.
  jobs.idleHold = 2000ms;
  setToken("tok-one");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(manager->setRemoteEnabled(true));
    // The pause in every third round varies how far the new loop has got when the stop arrives.
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(manager->setRemoteEnabled(false));
  }
  EXPECT_EQ(manager->remoteStatus(), "disabled");
  // Gives loops from earlier rounds time to finish; one that wrote its status late would replace
  // "disabled" here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager->remoteStatus(), "disabled");
  auto polls = jobs.polls_seen().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(jobs.polls_seen().size(), polls);
}

TEST_F(Remote, AStopWhileTheLoopReadsItsTokenIsNotOverwritten) {
  switchOn();
  ASSERT_TRUE(within([&] { return !jobs.polls_seen().empty(); }));
  {
    std::lock_guard lock(tokenMu);
    tokenGate = [this] {
      holding = true;
      while (!letGo) std::this_thread::sleep_for(5ms);
    };
  }
  ASSERT_TRUE(within([&] { return holding.load(); }));
  // The stop has to return while the loop is still inside the token callback, since `letGo` is set
  // only afterwards; a stop that waited for the loop would hang. Once released, the callback hands
  // over a good token, and the loop must still leave "disabled" alone.
  ASSERT_TRUE(manager->setRemoteEnabled(false));
  letGo = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager->remoteStatus(), "disabled");
}

TEST_F(Remote, DisconnectedDuringAJobNothingIsPosted) {
  // Only this manager sends through the held syncer, so the job stays inside Send until release().
  rebuild(&held);
  switchOn();
  const Json args = {{"requestId", "req-remote-send"},
                     {"draft", {{"accountId", "acc-imap"}, {"to", "carol@example.org"}, {"subject", "S"}, {"body", "B"}}}};
  jobs.queueJob({{"id", "held-send"}, {"tool", "send_email"}, {"arguments", args}, {"allowWrite", true}});
  {
    std::unique_lock lock(held.gate);
    ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.entered; }));
  }
  // Disconnecting must not wait for the running job, which is freed only on the next line. It also
  // switches the setting off and leaves "disconnected", where setRemoteEnabled(false) leaves
  // "disabled".
  manager->disconnectRemote();
  held.release();
  // Time for the freed send to finish and for a result post, if there were one, to reach the fake.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(jobs.results().empty());
  EXPECT_EQ(manager->remoteStatus(), "disconnected");
  EXPECT_FALSE(manager->remoteEnabled());
}

TEST_F(Remote, CloseCancelsTheLoop) {
  jobs.idleHold = 5000ms;
  switchOn();
  ASSERT_TRUE(within([&] { return !jobs.polls_seen().empty(); }));
  // Taken before close(), so the two-second limit covers both the cancel and the join.
  auto started = std::chrono::steady_clock::now();
  manager->close();
  EXPECT_EQ(manager->remoteStatus(), "disabled");
  manager.reset();  // joins the loop, which must not wait for the held poll
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
