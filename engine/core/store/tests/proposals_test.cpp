// The proposal queue's store side: limits, per-kind payload checks, the assistant's
// de-duplication and in-place refresh, listing, and resolving once.
#include <nlohmann/json.hpp>

#include "core/base/times.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

using namespace velmora;
using namespace velmora::mailtest;
using Json = nlohmann::json;

namespace {

// Exercises proposals against the fixture's store, from filing through listing to a final state.
// Helpers build a proposalInput whose payload is serialized JSON, and addProposal receives it with
// a fixed clock, so due dates and creation times don't depend on when the tests run. Rejections
// are compared by error text, while accepted proposals are read back to see what the store kept or
// changed. The key and title functions are tested separately without a store, and the last test
// checks how existing local tasks hold back a suggestion.
class Proposals : public MailStoreTest {
 protected:
  // The parse result is dereferenced unchecked, so callers must pass a well-formed RFC 3339
  // string. The cast brings the parsed time to the system clock's own precision.
  std::chrono::system_clock::time_point at(const std::string& rfc3339) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parseRFC3339(rfc3339));
  }
  proposalInput input(std::string kind, std::string title, std::string payload, std::string source = "mcp") {
    proposalInput in;
    in.kind = std::move(kind);
    in.title = std::move(title);
    in.payload.text = std::move(payload);
    in.source = std::move(source);
    return in;
  }
  // The thread id goes both into the payload and onto the input because the store rejects a task
  // whose two values differ. An empty thread is accepted.
  proposalInput task(const std::string& title, const std::string& thread = "", const std::string& source = "mcp") {
    auto in = input("task", title, Json{{"title", title}, {"status", "todo"}, {"threadId", thread}}.dump(), source);
    in.threadId = thread;
    return in;
  }
  // Returns an empty string for an accepted proposal, which lets a table row use "" to mean
  // success. The proposal stays in the store afterwards.
  std::string error(proposalInput in) {
    auto r = store->addProposal(std::move(in), now);
    return r ? "" : r.error().text();
  }
  std::chrono::system_clock::time_point now = at("2026-01-10T09:00:00Z");
};

}  // namespace

// All rows run against one store, and accepted rows remain there. They use the "mcp" source, which
// is never de-duplicated, so an earlier row can't absorb a later one.
TEST_F(Proposals, LimitsAndPayloadChecks) {
  std::string thread = add(incoming({.id = "t@x"})).threadId;
  // This thread really exists, but under another account. That makes the mismatched draft fail as
  // "invalid request", whereas a thread that doesn't exist gives "not found".
  std::string demoThread = add(incoming({.id = "d@x"}, kDemo)).threadId;
  auto withReason = [&](proposalInput in, std::string reason, std::string evidence) {
    in.reason = std::move(reason);
    in.evidence = std::move(evidence);
    return in;
  };
  auto draft = [&](const std::string& account, const std::string& threadId) {
    auto in = input("draft", "Draft: hi", Json{{"accountId", account}, {"subject", "hi"}, {"body", "b"}}.dump());
    in.accountId = account;
    in.threadId = threadId;
    return in;
  };
  // Keys in extra replace the defaults or are added to them. The 8-day case overrides only "end",
  // so the event runs from 1 February 10:00 to 9 February 10:00.
  auto event = [&](const std::string& account, Json extra) {
    Json payload{{"calendarId", "primary"}, {"summary", "Sync"}, {"start", "2026-02-01T10:00:00Z"},
                 {"end", "2026-02-01T11:00:00Z"}};
    payload.update(extra);
    auto in = input("event", "Sync", payload.dump());
    in.accountId = account;
    return in;
  };
  const std::string small = R"({"title":"a","status":"todo"})";
  // The JSON in small is 29 bytes, so 65507 spaces bring it to exactly 65536, the largest accepted
  // payload. One more space is refused, which shows that trailing white space counts towards the
  // limit.
  std::string padded(65536 - small.size(), ' ');
  struct Case {
    const char* name;
    proposalInput in;
    std::string error;  // empty: accepted
  };
  // Limits are tested on both sides where possible, such as 500 and 501 title bytes. The last row
  // is also due at now, yet it reports the missing sent email, so that check comes before the
  // due-date check.
  for (const Case& c : std::vector<Case>{
           {"title of 500 bytes", task(std::string(500, 't')), ""},
           {"title of 501 bytes", task(std::string(501, 't')), "invalid request"},
           {"blank title", task("   "), "invalid request"},
           {"title of Unicode spaces only", task("\u3000\u00A0"), "invalid request"},
           {"payload of 65536 bytes", input("task", "a", small + padded), ""},
           {"payload of 65537 bytes", input("task", "a", small + padded + " "), "invalid request"},
           {"two payloads", input("task", "a", R"({"title":"a","status":"todo"}{"title":"a","status":"todo"})"), "invalid request"},
           {"payload with white space", input("task", "a", " \n{\"title\":\"a\",\"status\":\"todo\"}\n "), ""},
           {"evidence of 2000 bytes", withReason(task("a"), "r", std::string(2000, 'e')), ""},
           {"evidence of 2001 bytes", withReason(task("a"), "r", std::string(2001, 'e')), "invalid request"},
           {"reason of 1001 bytes", withReason(task("a"), std::string(1001, 'r'), ""), "invalid request"},
           {"unknown kind", input("note", "a", "{}"), "invalid request"},
           {"unknown source", task("a", "", "agent"), "invalid request"},
           {"unknown thread", task("a", "nowhere"), "not found"},
           {"task thread differs from payload", [&] { auto in = task("a", thread); in.payload.text = R"({"title":"a","status":"todo","threadId":"other"})"; return in; }(), "invalid request"},
           {"draft", draft(kAcc, thread), ""},
           {"draft of a thread of another account", draft(kAcc, demoThread), "invalid request"},
           {"draft of an unknown account", draft("nobody", ""), "not found"},
           {"event", event(kAcc, Json::object()), ""},
           {"event without account", event("", Json::object()), "invalid request"},
           {"event of 8 days", event(kAcc, Json{{"end", "2026-02-09T10:00:00Z"}}), "invalid request"},
           {"event with 21 guests", event(kAcc, Json{{"guests", std::vector<std::string>(21, "a@example.com")}}), "invalid request"},
           {"followup due now", [&] { auto in = input("followup", "Nudge", Json{{"threadId", thread}, {"title", "Nudge"}, {"dueAt", "2026-01-10T09:00:00Z"}}.dump()); in.threadId = thread; return in; }(), "invalid request: send an email before setting a reply reminder"},
       }) {
    EXPECT_EQ(error(c.in), c.error) << c.name;
  }
}

TEST_F(Proposals, AReminderIsPinnedToTheLatestSentMessageAndBoundedToAYear) {
  // The thread's only message is one sent by the user, which a reminder needs. Being the only row
  // in messages, it is also what the unfiltered id query below returns.
  std::string thread = add(incoming({.id = "ask@x", .from = kMe, .to = {"bob@example.com"}}, kAcc, box(kAcc, "Sent"))).threadId;
  auto reminder = [&](const std::string& due) {
    auto in = input("followup", "Nudge", Json{{"threadId", thread}, {"title", "Nudge"}, {"dueAt", due}}.dump(), "ai");
    in.threadId = thread;
    return in;
  };
  // Both ends of the range are pinned down: a due time equal to now is too early, exactly 365 days
  // ahead is accepted, and one millisecond beyond that is refused.
  EXPECT_EQ(error(reminder("2026-01-10T09:00:00Z")), "invalid request");
  EXPECT_EQ(error(reminder("2027-01-10T09:00:00.001Z")), "invalid request");
  auto first = store->addProposal(reminder("2027-01-10T09:00:00Z"), now);
  ASSERT_TRUE(first) << first.error().text();
  auto payload = Json::parse(first->payload.text);
  // The caller never supplied baselineMessageId. The store adds it to the payload, so the saved
  // text differs from what was submitted.
  EXPECT_EQ(payload["baselineMessageId"], one<std::string>("SELECT id FROM messages"));
  // The same assistant reminder again is the first one.
  auto second = store->addProposal(reminder("2027-01-10T09:00:00Z"), now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
}

TEST_F(Proposals, AssistantTaskSuggestionsAreDeduplicatedAndRefreshed) {
  std::string thread = add(incoming({.id = "t@x"})).threadId;
  auto suggestion = [&](const std::string& title, const std::string& fingerprint, const std::string& reason) {
    auto in = task(title, thread, "ai");
    in.checkFingerprint = fingerprint;
    in.reason = reason;
    return in;
  };
  auto first = store->addProposal(suggestion("Send the  Report", "fp1", "first"), now);
  ASSERT_TRUE(first) << first.error().text();
  // Case and repeated spaces don't make a title different. With the same fingerprint the existing
  // proposal comes back untouched, so the reason "again" is dropped.
  auto same = store->addProposal(suggestion("send the report", "fp1", "again"), now);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, first->id);
  EXPECT_EQ(same->reason, "first");
  // A new fingerprint for the same title updates the pending proposal in place: the id stays,
  // while the reason and version change.
  auto refreshed = store->addProposal(suggestion("SEND THE REPORT", "fp2", "newer"), now);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->id, first->id);
  EXPECT_EQ(refreshed->reason, "newer");
  EXPECT_EQ(refreshed->title, "Send the  Report") << "the title keeps its first spelling";
  // The version is derived from the payload text, so a new version means that the stored payload
  // changed too.
  EXPECT_NE(refreshed->version, first->version);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), 1);

  // From an outside agent every call files a new proposal.
  ASSERT_TRUE(store->addProposal(task("Same", thread), now));
  ASSERT_TRUE(store->addProposal(task("Same", thread), now));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals WHERE source = 'mcp'"), 2);
}

TEST_F(Proposals, ListingResolvingAndReading) {
  for (int i = 0; i < 250; ++i) {
    auto p = store->addProposal(task(fmt::format("done {}", i)), now + std::chrono::seconds(i));
    ASSERT_TRUE(p);
    ASSERT_TRUE(store->finishProposal(p->id, "dismissed", json::Encoded{"null"}, now));
  }
  std::vector<std::string> pending;
  for (int i = 0; i < 3; ++i) {
    // The first open proposal is as old as the oldest dismissed one. A plain cut to the newest 203
    // of the 253 rows would lose it, so this catches a limit that also counts pending proposals.
    auto p = store->addProposal(task(fmt::format("open {}", i)), now + std::chrono::seconds(100 * i));
    ASSERT_TRUE(p);
    pending.push_back(p->id);
  }
  auto all = store->proposals();
  ASSERT_TRUE(all);
  // The 203 rows are the three pending proposals plus 200 of the 250 dismissed ones: only resolved
  // proposals are capped.
  EXPECT_EQ(all->size(), 203u);
  // Newest come first. Equal times are allowed because "open 1" and "done 100" are both created
  // 100 seconds after now.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].createdAt, (*all)[i].createdAt);
  for (const auto& id : pending)
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const Proposal& p) { return p.id == id; }));

  EXPECT_TRUE(store->finishProposal(pending[0], "approved", json::Encoded{R"({"id":"task-1"})"}, now));
  // A proposal can be resolved only once, even to the same state. The result read back below is
  // still the first one, not this call's empty object.
  auto again = store->finishProposal(pending[0], "approved", json::Encoded{"{}"}, now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid request");
  auto read = store->proposal(pending[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "approved");
  auto encoded = Json::parse(json::encode(*read).text);
  EXPECT_EQ(encoded["result"], Json({{"id", "task-1"}}));
  EXPECT_EQ(encoded["version"], proposalVersion(read->payload.text));
  // An empty account is left out of the JSON altogether rather than written as an empty string.
  EXPECT_FALSE(encoded.contains("accountId"));
  EXPECT_EQ(store->proposal("proposal-NONE").error().text(), "not found");
}

// Normalising trims the ends, turns each run of white space into one space and lowercases, so "A"
// and " a " share a key. Outside agents and drafts get an empty key, meaning no de-duplication.
TEST(ProposalKeys, TitlesNormaliseAndKeysBelongToAssistantThreadProposals) {
  EXPECT_EQ(normalizeTaskTitle("  Send\tthe \n REPORT  "), "send the report");
  proposalInput in;
  in.kind = "task";
  in.title = "A";
  in.threadId = "t";
  in.source = "mcp";
  EXPECT_EQ(proposalDedupKey(in), "");
  in.source = "ai";
  std::string key = proposalDedupKey(in);
  EXPECT_EQ(key.size(), 64u);
  in.title = " a ";
  EXPECT_EQ(proposalDedupKey(in), key);
  in.checkFingerprint = "fp";
  // The fingerprint is part of the key, so equal keys can't be what links a refreshed suggestion
  // to its earlier proposal.
  EXPECT_NE(proposalDedupKey(in), key);
  in.kind = "draft";
  EXPECT_EQ(proposalDedupKey(in), "");
  EXPECT_EQ(proposalVersion(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A suggested task is held back while the conversation already has a local task of that title,
// unless that task was finished before the conversation's latest message: the new message may
// ask for the work again.
TEST_F(Proposals, ATaskOfTheSameTitleHoldsANewSuggestionBackUnlessFinishedBeforeTheLatestMessage) {
  struct Case {
    const char* name;
    // savedAt is the clock value given to saveTask, and latestMessage is handed directly to the
    // lookup. An empty latestMessage means the time is unknown, in which case even a finished task
    // holds the suggestion back.
    std::string title, status, savedAt, latestMessage;
    bool holds;
  };
  const Case cases[] = {
      {"an open task", "Send the report", "todo", "2026-01-10T09:00:00Z", "2026-01-10T10:00:00Z", true},
      {"finished before the latest message", "Send the report", "done", "2026-01-10T09:00:00Z",
       "2026-01-10T10:00:00Z", false},
      {"finished after the latest message", "Send the report", "done", "2026-01-10T11:00:00Z",
       "2026-01-10T10:00:00Z", true},
      {"finished, no latest message known", "Send the report", "done", "2026-01-10T09:00:00Z", "", true},
      {"another title", "Book the room", "todo", "2026-01-10T09:00:00Z", "2026-01-10T10:00:00Z", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own conversation through a unique message id, such as "held-1@x".
    // Otherwise a task saved by an earlier case could hold back a later one.
    const std::string thread = add(incoming({.id = "held-" + std::to_string(++n) + "@x"})).threadId;
    ASSERT_TRUE(store->saveTask("", taskInput{c.title, "", c.status, "", thread}, at(c.savedAt)));
    // The title is deliberately spelled with other capitals and a double space, so a match shows
    // that titles are compared in normalised form.
    auto held = store->hasLocalTaskTitle(thread, "send the  REPORT", c.latestMessage);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, c.holds);
  }
}
