/*
 * Drives the hub and its subscribers on a single thread, without a server or real waiting. Tests
 * publish through the hub, then drain a subscriber with a deadline of now, so that a Ping marks an
 * empty mailbox. They cover coalescing, the limit of 16 payloads, handover of waiting mail,
 * closing and ending streams, and the text sent to the client.
 */
#include "core/events/events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The number appears in both thread id and subject, so a test can tell which payload survived. The
// two empty braces leave the optional members unset.
NewMail mailNumbered(int n) {
  return NewMail{"acc-1", "acc-1/t" + std::to_string(n), "Sender", "Subject " + std::to_string(n), "", {}, {}};
}

// Valid for mail frames only, since other kinds carry a null payload.
std::string subjectOf(const Subscriber::Frame& f) {
  return nlohmann::json::parse(*f.payload).at(0).at("subject").get<std::string>();
}

// Takes the next frame without waiting; a Ping means nothing was pending.
Subscriber::Frame take(Subscriber& s) { return s.next(std::chrono::steady_clock::now()); }

}  // namespace

TEST(EventHub, SignalsOfOneKindCoalesceToOneFramePerStream) {
  Events hub;
  auto sub = hub.subscribe();
  hub.Publish();
  hub.Publish();
  hub.Publish();
  hub.Progress();
  hub.Tools();
  hub.Tools();
  std::vector<Subscriber::Kind> kinds;
  // Six signals of three kinds must leave three frames. The counts are compared per kind, so this
  // test does not fix the order of delivery.
  for (;;) {
    auto f = take(*sub);
    if (f.kind == Subscriber::Kind::Ping) break;
    kinds.push_back(f.kind);
  }
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Subscriber::Kind::Change), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Subscriber::Kind::Progress), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Subscriber::Kind::Tools), 1);
}

// Unlike mail, plain signals are not kept for a later stream.
TEST(EventHub, SignalsWithoutStreamAreLost) {
  Events hub;
  hub.Publish();
  auto sub = hub.subscribe();
  EXPECT_EQ(take(*sub).kind, Subscriber::Kind::Ping);
}

TEST(EventHub, NewestSixteenOfTwentyWaitingGoToTheNextStreamOnly) {
  Events hub;
  for (int i = 1; i <= 20; ++i) hub.Mail({mailNumbered(i)});
  EXPECT_EQ(hub.waitingCount(), 16u);
  auto first = hub.subscribe();
  // Twenty payloads with room for 16 drop numbers 1 to 4, so the first one delivered is 5.
  for (int i = 5; i <= 20; ++i) {
    auto f = take(*first);
    ASSERT_EQ(f.kind, Subscriber::Kind::Mail);
    EXPECT_EQ(subjectOf(f), "Subject " + std::to_string(i));
  }
  EXPECT_EQ(take(*first).kind, Subscriber::Kind::Ping);
  // The first stream emptied the waiting list, so a second one starts with nothing.
  auto second = hub.subscribe();
  EXPECT_EQ(second->pendingMail(), 0u);
  EXPECT_EQ(hub.waitingCount(), 0u);
}

TEST(EventHub, AStreamKeepsItsNewestSixteenPayloads) {
  Events hub;
  auto sub = hub.subscribe();
  for (int i = 1; i <= 17; ++i) hub.Mail({mailNumbered(i)});
  EXPECT_EQ(sub->pendingMail(), 16u);
  // The 17th payload pushes out number 1, which leaves 2 at the front.
  EXPECT_EQ(subjectOf(take(*sub)), "Subject 2");
}

TEST(EventHub, OneNoticeReachesEveryOpenStream) {
  Events hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  hub.Mail({mailNumbered(7)});
  hub.Publish();
  // Reading from one stream must not use up the other's copy of the notice.
  for (auto* s : {a.get(), b.get()}) {
    auto f = take(*s);
    ASSERT_EQ(f.kind, Subscriber::Kind::Mail);
    EXPECT_EQ(subjectOf(f), "Subject 7");
    EXPECT_EQ(take(*s).kind, Subscriber::Kind::Change);
  }
  EXPECT_EQ(hub.waitingCount(), 0u);
}

TEST(EventHub, AClosedStreamIsRemovedAndNoLongerQueuedFor) {
  Events hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  hub.unsubscribe(a);
  EXPECT_EQ(hub.streamCount(), 1u);
  hub.Mail({mailNumbered(1)});
  hub.Publish();
  // The test's own pointer keeps the subscriber alive after the hub has dropped it, so its mailbox
  // can still be inspected.
  EXPECT_EQ(a->pendingMail(), 0u);
  EXPECT_EQ(take(*a).kind, Subscriber::Kind::Ping);
  EXPECT_EQ(b->pendingMail(), 1u);
  hub.unsubscribe(b);
  // With no stream open, mail waits again.
  hub.Mail({mailNumbered(2)});
  EXPECT_EQ(hub.waitingCount(), 1u);
}

TEST(EventHub, EndedStreamStopsWaitingAfterPendingNotices) {
  Events hub;
  auto sub = hub.subscribe();
  hub.Publish();
  hub.endAll();
  // The ten seconds are only an upper bound: both calls find something pending and return at once.
  // The change comes first although the end is already set.
  EXPECT_EQ(sub->next(std::chrono::steady_clock::now() + 10s).kind, Subscriber::Kind::Change);
  EXPECT_EQ(sub->next(std::chrono::steady_clock::now() + 10s).kind, Subscriber::Kind::Ended);
}

TEST(EventHub, MailPayloadLeavesOutEmptyOptionalMembersAndEscapesMarkup) {
  NewMail with{"a", "a/t", "<Boss> & co", "s", "x", AuthLink{"https://e.example/x", "e.example"},
               MailContextAction{"reply", ""}};
  std::string json = newMailJSON({with, mailNumbered(3)});
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_NE(json.find("\\u003cBoss\\u003e \\u0026 co"), std::string::npos);
  auto parsed = nlohmann::json::parse(json);
  // The empty title is left out altogether, so the object holds "kind" alone.
  EXPECT_EQ(parsed[0]["contextAction"], (nlohmann::json{{"kind", "reply"}}));
  EXPECT_EQ(parsed[0]["authLink"]["domain"], "e.example");
  EXPECT_FALSE(parsed[1].contains("authLink"));
  EXPECT_FALSE(parsed[1].contains("contextAction"));
  // Compared as raw text because parsing into nlohmann::json sorts the members and would hide
  // their written order.
  EXPECT_EQ(json.substr(0, 14), "[{\"accountId\":");
}

// The blank line that closes each frame is what makes a client dispatch the event.
TEST(EventHub, FramesHaveTheWireFormat) {
  auto payload = std::make_shared<const std::string>("[]");
  EXPECT_EQ(Events::frameText({Subscriber::Kind::Mail, payload}), "event: mail\ndata: []\n\n");
  EXPECT_EQ(Events::frameText({Subscriber::Kind::Change, nullptr}), "event: change\ndata: {}\n\n");
  EXPECT_EQ(Events::frameText({Subscriber::Kind::Progress, nullptr}), "event: progress\ndata: {}\n\n");
  EXPECT_EQ(Events::frameText({Subscriber::Kind::Tools, nullptr}), "event: tools\ndata: {}\n\n");
  EXPECT_EQ(Events::frameText({Subscriber::Kind::Ping, nullptr}), ": ping\n\n");
}
