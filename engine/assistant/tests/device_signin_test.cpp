// The device sign-in through the routes in process against the TLS fake: the PKCE exchange, every
// bound of the start reply, polling rules, and polls that race a cancel, a disconnect or another
// poll.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "assistant/tests/assistant_fixture.hpp"

namespace velmora::assistant::testing {
namespace {

using namespace std::chrono_literals;

// Changes are laid over a reply that is within every bound. A known key replaces its value and a
// new key is added, which is how a test makes a reply with one member too many.
nlohmann::json startReply(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json j = {{"deviceCode", "device-code-0123456789"},
                      {"userCode", "ABCD-1234"},
                      {"verificationUrl", "https://api.brisel.app/device"},
                      {"expiresIn", 600},
                      {"interval", 5}};
  for (auto& [k, v] : changes.items()) j[k] = v;
  return j;
}

// Has 29 characters, inside the 16 to 4,096 that the bounds test below accepts.
const std::string kToken = "issued-token-0123456789abcdef";

// A test sets start or pollReply and calls a route; serve() then answers the request that the
// route sends to the service. Replies are changed under mu because a poll may be running on
// another thread.
class SignIn : public AssistantFixture {
 protected:
  // A service that checks the PKCE pair: the poll's verifier must hash to the start's challenge.
  void SetUp() override {
    AssistantFixture::SetUp();
    fake.setScript([this](const SeenCall& c) { return serve(c); });
  }

  // Uses EXPECT throughout, since ASSERT does not compile in a function that returns a value. A
  // failed check is recorded and the route still gets its reply.
  Reply serve(const SeenCall& c) {
    auto body = c.json();
    EXPECT_EQ(c.header("Authorization"), "") << "sign-in calls carry no token";
    if (c.path == "/api/device/start") {
      // The size check makes the test fail if anything besides the challenge is ever sent.
      EXPECT_TRUE(body.is_object() && body.size() == 1 && body.contains("challenge")) << c.body;
      std::lock_guard hold(mu);
      // Each start overwrites the last challenge, so a test with several flows can poll only the
      // newest one without failing the verifier check.
      challenge = body.value("challenge", "");
      return json200(start);
    }
    if (c.path == "/api/device/poll") {
      EXPECT_TRUE(body.is_object() && body.size() == 2) << c.body;
      std::string verifier = body.value("verifier", "");
      // 32 bytes are 256 bits, and at six bits a character they take 43 characters of base64url
      // without padding.
      EXPECT_EQ(verifier.size(), 43u);
      EXPECT_EQ(codeChallenge(verifier), challenge) << "the verifier proves the start";
      // The code is looked for in the raw body, so the name of the member that carries it is not
      // fixed here.
      EXPECT_NE(c.body.find(start.value("deviceCode", "")), std::string::npos);
      // Runs before mu is taken. The hook may wait until the test lets it go, and holding the lock
      // that long would block a test that wants to change a reply.
      if (pollHook) pollHook();
      std::lock_guard hold(mu);
      return pollReply;
    }
    ADD_FAILURE() << "unexpected path " << c.path;
    return Reply{404, "", {}, {}, {}, false};
  }

  // Opens a flow and returns its id. The poll and cancel routes take that id at the end of their
  // path.
  std::string begin() {
    auto a = call("POST", "/ai/connect/start");
    EXPECT_EQ(a.status, 200) << a.body;
    return parsed(a).value("id", "");
  }

  // Starts a poll of `id` that the service answers "authorized" only once releasePoll() is called.
  void holdPoll(const std::string& id) {
    {
      std::lock_guard hold(mu);
      pollReply = json200({{"status", "authorized"}, {"accessToken", kToken}});
    }
    // Both flags are cleared before the thread starts, because one test holds a poll twice. A
    // released left over from the first round would let the second poll through at once.
    atService = released = false;
    pollHook = [this] {
      atService = true;
      while (!released) std::this_thread::sleep_for(1ms);
    };
    // call() blocks until the service answers, so the poll needs its own thread. The wait after it
    // returns only when the request has reached the service, so what the test does next falls
    // inside the poll.
    held = std::thread([this, id] { heldAnswer = call("GET", "/ai/connect/" + id); });
    while (!atService) std::this_thread::sleep_for(1ms);
  }
  // Must follow each holdPoll() once: assigning to or destroying a std::thread that is still
  // joinable ends the process. The join also makes heldAnswer complete before it is read.
  http::InProcessAnswer releasePoll() {
    released = true;
    held.join();
    // Cleared after the join, when no request can still be inside the hook, so that later polls
    // are answered without waiting.
    pollHook = nullptr;
    return heldAnswer;
  }

  std::mutex mu;
  // The hook sets atService when the poll has arrived, and the test sets released to let it be
  // answered. They are atomic because two threads use them without mu.
  std::atomic<bool> atService{false}, released{false};
  std::thread held;
  http::InProcessAnswer heldAnswer;
  nlohmann::json start = startReply();
  std::string challenge;
  // The default keeps a flow open: a pending status with an empty token, in the two members that a
  // poll reply has.
  Reply pollReply = json200({{"status", "pending"}, {"accessToken", ""}});
  std::function<void()> pollHook;
};

TEST_F(SignIn, StartSendsOnlyTheChallengeAndAnswersWhatTheServiceGave) {
  // The body given here must not be passed on, which serve() checks by allowing one member in the
  // start request.
  auto a = call("POST", "/ai/connect/start", "ignored body");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = parsed(a);
  EXPECT_EQ(j["id"].get<std::string>().size(), 32u);
  // Compared as text to fix the member order and the closing newline. The comparison starts at the
  // URL because the id before it differs from run to run.
  EXPECT_EQ(a.body.substr(a.body.find("\"verificationUrl\"")),
            R"("verificationUrl":"https://api.brisel.app/device","userCode":"ABCD-1234","expiresIn":600,"interval":5})"
            "\n");
  // A SHA-256 digest has 32 bytes and so also takes 43 base64url characters. The alphabet check
  // below rules out padding and the '+' and '/' of plain base64.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(assistant->openFlows(), 1u);
}

TEST_F(SignIn, StartRepliesOutsideTheirBoundsLeaveNoFlow) {
  struct Case {
    nlohmann::json change;
    bool ok;
  };
  // Rows stand on either side of each limit: 30 to 900 for expiresIn, 1 to 30 for interval, 4 to
  // 64 characters for userCode and 16 to 2,048 for deviceCode. The URL must be https on the
  // service's host without a user name, while another port is accepted.
  std::vector<Case> cases = {
      {{{"expiresIn", 30}}, true},   {{{"expiresIn", 29}}, false}, {{{"expiresIn", 900}}, true},
      {{{"expiresIn", 901}}, false}, {{{"interval", 1}}, true},    {{{"interval", 0}}, false},
      {{{"interval", 30}}, true},    {{{"interval", 31}}, false},  {{{"userCode", "ABCD"}}, true},
      {{{"userCode", "ABC"}}, false}, {{{"userCode", std::string(64, 'A')}}, true},
      {{{"userCode", std::string(65, 'A')}}, false}, {{{"userCode", "AB_CD"}}, false},
      {{{"userCode", "ABÇD"}}, false}, {{{"deviceCode", std::string(16, 'd')}}, true},
      {{{"deviceCode", std::string(15, 'd')}}, false}, {{{"deviceCode", std::string(2048, 'd')}}, true},
      {{{"deviceCode", std::string(2049, 'd')}}, false}, {{{"deviceCode", "device code 0123456"}}, false},
      {{{"verificationUrl", "http://api.brisel.app/device"}}, false},
      {{{"verificationUrl", "https://phish.example/device"}}, false},
      {{{"verificationUrl", "https://user@api.brisel.app/device"}}, false},
      {{{"verificationUrl", "https://api.brisel.app:8443/device"}}, true},
      {{{"verificationUrl", "javascript:alert(1)"}}, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard hold(mu);
      start = startReply(c.change);
    }
    for (auto& [id, _] : std::map<std::string, int>{}) (void)id;
    // The nine accepted rows leave their flows open, so the count is compared with the one before
    // the call. Nine stays under the limit of 32.
    std::size_t before = assistant->openFlows();
    auto a = call("POST", "/ai/connect/start");
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.change.dump() << a.body;
      EXPECT_EQ(assistant->openFlows(), before + 1);
    } else {
      EXPECT_EQ(a.status, 400) << c.change.dump();
      EXPECT_EQ(errorOf(a), "Brisel AI returned an invalid sign-in response.") << c.change.dump();
      EXPECT_EQ(assistant->openFlows(), before);
    }
  }
}

TEST_F(SignIn, FailedStartsHaveTheirOwnSentences) {
  struct Case {
    Reply reply;
    const char* sentence;
  };
  // The six-member reply is in bounds but has the wrong shape, so it counts as a failed start and
  // does not get the invalid-response sentence of the previous test.
  auto extra = startReply({{"extra", 1}});
  for (const auto& c : std::vector<Case>{
           {json200(extra), "Could not start Brisel AI sign-in. Try again when you are online."},
           {Reply{302, "", {{"Location", "https://api.brisel.app/x"}}, {}, {}, false},
            "Could not start Brisel AI sign-in. Try again when you are online."},
           {Reply{503, "", {}, {}, {}, false}, "Could not start Brisel AI sign-in. Try again when you are online."},
           {Reply{200, "", {}, {}, {}, true}, "Could not start Brisel AI sign-in. Try again when you are online."},
           {Reply{200, std::string(40000, ' '), {}, {}, {}, false},
            "Could not start Brisel AI sign-in. Try again when you are online."},
       }) {
    // Replaces the script of SetUp, so serve() and its checks do not run for these replies.
    fake.setScript([&](const SeenCall&) { return c.reply; });
    auto a = call("POST", "/ai/connect/start");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(errorOf(a), c.sentence);
  }
  build([](AssistantConfig& config) { config.demo = true; });
  EXPECT_EQ(errorOf(call("POST", "/ai/connect/start")), "Brisel AI cannot connect from demo mode.");
  build([](AssistantConfig& config) {
    config.random = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  });
  EXPECT_EQ(errorOf(call("POST", "/ai/connect/start")), "Could not start secure Brisel AI sign-in.");
  // One call for each of the five rows: a failed start is not retried, and both demo mode and a
  // failing random source refuse before anything is sent.
  EXPECT_EQ(fake.count("/api/device/start"), 5u);
}

TEST_F(SignIn, AtMostThirtyTwoFlowsAndExpiredOnesArePruned) {
  for (int i = 0; i < 32; ++i) begin();
  auto refused = call("POST", "/ai/connect/start");
  EXPECT_EQ(errorOf(refused), "Too many Brisel sign-in attempts are open. Cancel one and try again.");
  // The service gave each flow 600 seconds, so 601 is the first whole second past that. The next
  // start must clear all 32, which leaves a count of one.
  now += 601;  // every flow has expired
  EXPECT_FALSE(begin().empty());
  EXPECT_EQ(assistant->openFlows(), 1u);
}

TEST_F(SignIn, PollsAreForwardedOncePerIntervalAndEndTheFlowOnAFinalAnswer) {
  std::string id = begin();
  auto first = call("GET", "/ai/connect/" + id);
  EXPECT_EQ(first.body, "{\"status\":\"pending\",\"retryAfter\":5}\n");
  // One second into an interval of five, the route answers by itself. It repeats the full interval
  // as retryAfter and does not count down to 4.
  now += 1;
  EXPECT_EQ(call("GET", "/ai/connect/" + id).body, "{\"status\":\"pending\",\"retryAfter\":5}\n");
  EXPECT_EQ(fake.count("/api/device/poll"), 1u);
  // Now 1 + 4 = 5 seconds have passed since the forwarded poll, and exactly one interval is enough
  // for the next.
  now += 4;
  for (std::string status : {"denied", "expired"}) {
    // The denied answer ends the first flow, so the expired round needs a new one. A new flow may
    // be polled at once, without waiting for an interval.
    std::string flow = status == "denied" ? id : begin();
    {
      std::lock_guard hold(mu);
      pollReply = json200({{"status", status}, {"accessToken", ""}});
    }
    EXPECT_EQ(call("GET", "/ai/connect/" + flow).body, "{\"status\":\"" + status + "\"}\n");
    // The final answer is given once; after it the id is unknown.
    EXPECT_EQ(call("GET", "/ai/connect/" + flow).status, 404);
  }
  // Past its lifetime a flow expires locally without a call.
  std::string late = begin();
  std::size_t polls = fake.count("/api/device/poll");
  now += 601;
  EXPECT_EQ(call("GET", "/ai/connect/" + late).body, "{\"status\":\"expired\"}\n");
  EXPECT_EQ(call("GET", "/ai/connect/" + late).status, 404);
  EXPECT_EQ(fake.count("/api/device/poll"), polls);
  EXPECT_EQ(call("GET", "/ai/connect/unknown-id").status, 404);
  // Cancelling an id that is not open succeeds, so a client can repeat a cancel, while polling the
  // same id is a 404.
  EXPECT_EQ(call("DELETE", "/ai/connect/unknown-id").status, 204);
}

TEST_F(SignIn, AuthorisationStoresTheTokenKeepsTheAssistantOffAndRefreshesTheConnector) {
  std::string id = begin();
  {
    std::lock_guard hold(mu);
    // This token is 15 bytes long, one short of the minimum.
    pollReply = json200({{"status", "authorized"}, {"accessToken", "fifteen-bytes-x"}});
  }
  auto bad = call("GET", "/ai/connect/" + id);
  EXPECT_EQ(errorOf(bad), "Brisel AI returned an invalid sign-in response.");
  EXPECT_EQ(assistant->openFlows(), 1u) << "the flow stays";
  {
    std::lock_guard hold(mu);
    pollReply = json200({{"status", "granted"}, {"accessToken", ""}});
  }
  // The refused poll used up its interval too. Without this step the next call would be answered
  // as pending and never reach the service.
  now += 5;
  EXPECT_EQ(errorOf(call("GET", "/ai/connect/" + id)), "Brisel AI returned an invalid sign-in response.");
  // A server error and a reply with an extra member say nothing about the sign-in itself, so they
  // have a different sentence from a bad status or token, and the flow stays open for another try.
  for (Reply failed : {Reply{500, "", {}, {}, {}, false}, Reply{200, "{}", {}, {}, {}, true},
                       Reply{200, R"({"status":"pending","accessToken":"","more":1})", {}, {}, {}, false}}) {
    {
      std::lock_guard hold(mu);
      pollReply = failed;
    }
    now += 5;
    EXPECT_EQ(errorOf(call("GET", "/ai/connect/" + id)), "Could not check Brisel AI sign-in. Try again shortly.");
  }
  {
    std::lock_guard hold(mu);
    pollReply = json200({{"status", "authorized"}, {"accessToken", kToken}});
  }
  now += 5;
  EXPECT_EQ(call("GET", "/ai/connect/" + id).body, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(stored(kTokenItem), kToken);
  EXPECT_EQ(refreshes.load(), 1);
  auto settings = parsed(call("GET", "/ai/settings"));
  EXPECT_TRUE(settings["configured"].get<bool>());
  // Signing in stores the token but does not switch the assistant on, which remains a separate
  // choice in the settings.
  EXPECT_FALSE(settings["enabled"].get<bool>());
  EXPECT_EQ(assistant->openFlows(), 0u);
  for (const auto& c : fake.calls()) EXPECT_EQ(c.body.find(kToken), std::string::npos) << "no secret in a body";
}

// The order is fixed in each round: the poll reaches the service, the flow is ended, and then the
// service answers with a token. A check made before the call is therefore not enough to decide
// whether the token may be stored.
TEST_F(SignIn, APollAnsweredAfterACancelOrDisconnectStoresNothing) {
  for (std::string ender : {"cancel", "disconnect"}) {
    std::string id = begin();
    holdPoll(id);
    if (ender == "cancel")
      EXPECT_EQ(call("DELETE", "/ai/connect/" + id).status, 204);
    else
      EXPECT_EQ(call("DELETE", "/ai/settings").status, 200);
    auto polled = releasePoll();
    EXPECT_EQ(polled.status, 404) << ender << " " << polled.body;
    EXPECT_FALSE(stored(kTokenItem).has_value()) << ender;
    EXPECT_EQ(refreshes.load(), 0) << ender;
  }
}

TEST_F(SignIn, OverlappingPollsOfOneFlowReachTheServiceOnce) {
  std::string id = begin();
  holdPoll(id);
  now += 60;  // well past the interval: only the poll in flight holds the second one back
  // This has to return while the first poll is still held. If it were forwarded, it would wait in
  // the hook for a release that comes only on the next line, and the test would hang.
  auto second = call("GET", "/ai/connect/" + id);
  auto first = releasePoll();
  EXPECT_EQ(second.body, "{\"status\":\"pending\",\"retryAfter\":5}\n");
  EXPECT_EQ(first.body, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(fake.count("/api/device/poll"), 1u);
  EXPECT_EQ(call("GET", "/ai/connect/" + id).status, 404);
}

TEST_F(SignIn, IssuedTokensAreKeptOnlyWithinTheirBounds) {
  struct Case {
    std::string token;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{std::string(15, 't'), false},
                                         {std::string(16, 't'), true},
                                         {std::string(4096, 't'), true},
                                         {std::string(4097, 't'), false},
                                         {"token with blanks-0123", false},
                                         {"token\twith-a-tab-0123", true},
                                         {"", false}}) {
    // Clears what an earlier row stored, so the check for an absent token speaks of this row. The
    // "|| true" accepts a round with nothing to remove.
    ASSERT_TRUE(keychain->MemoryKeychain::remove(kKeychainService, kTokenItem) || true);
    std::string id = begin();
    {
      std::lock_guard hold(mu);
      pollReply = json200({{"status", "authorized"}, {"accessToken", c.token}});
    }
    auto a = call("GET", "/ai/connect/" + id);
    if (c.ok) {
      EXPECT_EQ(a.body, "{\"status\":\"authorized\"}\n") << c.token.size();
      EXPECT_EQ(stored(kTokenItem), c.token);
    } else {
      EXPECT_EQ(errorOf(a), "Brisel AI returned an invalid sign-in response.") << c.token.size();
      EXPECT_FALSE(stored(kTokenItem).has_value());
      // A refused token leaves its flow open, so the row cancels it before the next one begins.
      EXPECT_EQ(call("DELETE", "/ai/connect/" + id).status, 204);
    }
  }
}

TEST_F(SignIn, KeychainFailuresAfterAuthorisationHaveTheirSentences) {
  {
    std::lock_guard hold(mu);
    pollReply = json200({{"status", "authorized"}, {"accessToken", kToken}});
  }
  // The flow starts before the keychain is made to fail, so the failure falls on the poll.
  std::string id = begin();
  keychain->failWrites = true;
  EXPECT_EQ(errorOf(call("GET", "/ai/connect/" + id)),
            "Unlock this computer's keyring to finish connecting Brisel AI.");
  keychain->failWrites = false;
  id = begin();
  // Writes work again here and reads do not: the token is saved first, and the step that then
  // needs the stored settings fails.
  keychain->failReads = true;
  EXPECT_EQ(errorOf(call("GET", "/ai/connect/" + id)),
            "Brisel AI was authorized but its local settings could not be saved.");
  // stored() has to read the keychain, so reads are restored before the token is checked.
  keychain->failReads = false;
  EXPECT_EQ(stored(kTokenItem), kToken) << "the token stays stored";
}

}  // namespace
}  // namespace velmora::assistant::testing
