// The fit of the context record: a table of contexts that must all end at or under the budget,
// in valid UTF-8, keeping the thread being answered as long as anything else can go.
#include <gtest/gtest.h>

#include "assistant/context_records.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"

namespace velmora::assistant {
namespace {

// The count is in units and not in bytes, so 5,000 times "語" gives 15,000 bytes. Zero times gives
// an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Makes one message per body, in the order given. The messages share one sender and one date, so
// their position in the vector is what tells an older one from a newer one.
ContextThread thread(const std::string& id, std::vector<std::string> bodies) {
  ContextThread t{"me@example.com", id, "acc-1", "Subject " + id, {}};
  for (auto& b : bodies) t.messages.push_back({{}, "Ann <ann@example.com>", "2025-03-01T09:00:00Z", std::move(b)});
  return t;
}

// The source carries the thread's own id, which is how the tests match the sources that come back
// with the threads that are left.
Source threadSource(const std::string& id) { return {id, "email_thread", "Subject", id, "acc-1", "", "", "", ""}; }

TEST(FitContext, NeverAboveTheBudgetAndAlwaysValidText) {
  struct Case {
    const char* name;
    // The fit changes the context in place, so each case builds a fresh one. The lambdas capture
    // by reference, and cjk outlives the loop that calls them.
    std::function<ManagedContext()> make;
    // False for the context that has no threads, where there is no front element to look at.
    bool keepsAnsweredThread;
  };
  // Nine characters of three bytes each, 130 times, make 1,170 characters and 3,510 bytes. A cut
  // at an arbitrary byte would often split a character, which the UTF-8 check below would catch.
  const std::string cjk = repeat("日本語の文章です。", 130);  // about 3.5 KB, 1170 characters
  std::vector<Case> cases = {
      {"five long CJK style examples with the answered email",
       [&] {
         ManagedContext c;
         c.threads.push_back(thread("t1", {repeat("こんにちは", 160)}));
         for (int i = 0; i < 5; ++i) c.styleExamples.push_back({sanitizeAIText(cjk, 1200)});
         return c;
       },
       true},
      {"many lookups, busy intervals and accounts",
       [&] {
         ManagedContext c;
         c.threads.push_back(thread("t1", {std::string(2000, 'a')}));
         for (int i = 0; i < 40; ++i) c.accounts.push_back({"acc-" + std::to_string(i), "user@example.com", true, true});
         for (int i = 0; i < 40; ++i)
           c.calendarLookups.push_back({"acc-1", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", false, i});
         Availability a{"acc-1", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", false, 1, {}};
         for (int i = 0; i < 400; ++i) a.busy.push_back({"primary", "2025-03-01T10:00:00Z", "2025-03-01T10:30:00Z"});
         c.availability.push_back(a);
         return c;
       },
       true},
      {"visible calendar with fifty long calendar ids and forty events",
       [&] {
         ManagedContext c;
         CalendarSnapshot s;
         s.accountId = "acc-1";
         // Each id is 251 or 252 bytes long, so the ids alone come to 12,590 bytes before an event
         // is counted.
         for (int i = 0; i < 50; ++i) s.calendarIds.push_back(std::to_string(i) + std::string(250, 'c'));
         for (int i = 0; i < 40; ++i)
           s.events.push_back({"e" + std::to_string(i), "0", std::string(140, 's'), std::string(240, 'd'),
                               "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", "UTC", std::string(120, 'l')});
         c.calendarContext = s;
         return c;
       },
       false},
      {"markup-escaped text grows when encoded",
       [&] {
         ManagedContext c;
         // The body has 9,000 bytes before encoding. The limit is checked on the encoded JSON, so
         // a fit that measured raw text would miss whatever the escaping adds.
         c.threads.push_back(thread("t1", {repeat("<&>", 3000)}));
         c.threads.push_back(thread("t2", {repeat("<>", 3000), repeat("&", 5000)}));
         return c;
       },
       true},
      {"proposals, tasks and events before threads",
       [&] {
         ManagedContext c;
         c.threads.push_back(thread("t1", {std::string(3000, 'x'), std::string(3000, 'y')}));
         // Each proposal has 180 + 1,000 bytes of text, 14,160 for the twelve, against 6,000 in
         // the thread that has to survive.
         for (int i = 0; i < 12; ++i)
           c.proposals.push_back({"p" + std::to_string(i), "task", "pending", "t1", std::string(180, 't'), "", "",
                                  std::string(1000, 'n'), ""});
         for (int i = 0; i < 8; ++i)
           c.tasks.push_back({"t1", "acc-1", "", "task:" + std::to_string(i), std::string(140, 'k'),
                              std::string(120, 'n'), "todo", ""});
         for (int i = 0; i < 8; ++i)
           c.events.push_back({"", "", "calendar:" + std::to_string(i), "acc-1", "primary", std::string(140, 's'),
                               std::string(120, 'd'), "2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z", "UTC",
                               std::string(80, 'l')});
         return c;
       },
       true},
  };
  for (const auto& c : cases) {
    ManagedContext context = c.make();
    // The sources are collected in thread order before the fit, so t1 leads both lists and the two
    // front() checks below look at the same thread.
    std::vector<Source> sources;
    for (const auto& t : context.threads) sources.push_back(threadSource(t.id));
    auto fitted = fitAIContext(sources, context);
    std::string encoded = json::encode(context).text;
    EXPECT_LE(encoded.size(), kContextBudget) << c.name;
    EXPECT_TRUE(fitted.trimmed) << c.name;
    EXPECT_TRUE(utf8::isValid(encoded)) << c.name;
    if (c.keepsAnsweredThread) {
      // ASSERT leaves the test here, because front() on an empty vector is undefined behaviour.
      ASSERT_FALSE(context.threads.empty()) << c.name << ": the answered email must survive";
      EXPECT_EQ(context.threads.front().id, "t1") << c.name;
      ASSERT_FALSE(fitted.sources.empty()) << c.name;
      EXPECT_EQ(fitted.sources.front().id, "t1") << c.name;
    }
  }
}

// The examples hold 1,501 bytes each, 7,505 together, beside a body of 5,000. Each starts with its
// own index, so finding '0' in front shows that the first example outlived the ones dropped.
TEST(FitContext, StyleExamplesGoLastFirstBeforeTheAnsweredEmailIsTouched) {
  ManagedContext c;
  c.threads.push_back(thread("t1", {std::string(5000, 'm')}));
  for (int i = 0; i < 5; ++i) c.styleExamples.push_back({std::to_string(i) + std::string(1500, 's')});
  fitAIContext({threadSource("t1")}, c);
  // The full length proves that dropping examples was enough and that the body was not cut as
  // well.
  EXPECT_EQ(c.threads[0].messages[0].body.size(), 5000u);
  ASSERT_FALSE(c.styleExamples.empty());
  EXPECT_EQ(c.styleExamples.front().text[0], '0');
  EXPECT_LE(encodedSize(c), kContextBudget);
}

TEST(FitContext, BusyIntervalsGoFromTheEndAndMarkTheAvailabilityPartial) {
  ManagedContext c;
  Availability a{"acc-1", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", false, 1, {}};
  // i % 10 keeps the hour between 10 and 19, so the start always has two hour digits. The end is
  // not a time at all, and the test does not read it.
  for (int i = 0; i < 300; ++i) a.busy.push_back({"primary", "2025-03-01T" + std::to_string(10 + i % 10) + ":00:00Z", "x"});
  c.availability.push_back(a);
  c.threads.push_back(thread("t1", {"hello"}));
  fitAIContext({threadSource("t1")}, c);
  ASSERT_EQ(c.availability.size(), 1u);
  EXPECT_TRUE(c.availability[0].partial);
  // Fewer intervals may remain, but the record must then say so through partial, or the missing
  // ones would read as free time.
  EXPECT_LT(c.availability[0].busy.size(), 300u);
  EXPECT_EQ(c.availability[0].busy.front().start, "2025-03-01T10:00:00Z");
  EXPECT_EQ(c.threads.size(), 1u);
}

// t2 holds 12,000 bytes in two messages, the older made of 'a' and the newer of 'b'. The short t1
// is the thread being answered and must come through with its source.
TEST(FitContext, ThreadsLoseTheirOldestMessagesThenHalvesOnCharacterBoundaries) {
  ManagedContext c;
  c.threads.push_back(thread("t1", {"keep me"}));
  c.threads.push_back(thread("t2", {std::string(7000, 'a'), std::string(5000, 'b')}));
  auto fitted = fitAIContext({threadSource("t1"), threadSource("t2")}, c);
  ASSERT_EQ(c.threads.size(), 2u);
  ASSERT_EQ(c.threads[1].messages.size(), 1u);
  // Only the first byte is compared, since the message that stays may itself have been shortened.
  EXPECT_EQ(c.threads[1].messages[0].body[0], 'b');
  EXPECT_EQ(fitted.sources.size(), 2u);

  ManagedContext cjk;
  cjk.threads.push_back(thread("t1", {repeat("語", 5000)}));  // 15,000 bytes in one message
  fitAIContext({threadSource("t1")}, cjk);
  ASSERT_EQ(cjk.threads.size(), 1u);
  EXPECT_TRUE(utf8::isValid(cjk.threads[0].messages[0].body));
  EXPECT_LE(encodedSize(cjk), kContextBudget);
  // One halving of 15,000 bytes leaves about 7,500 and a second about 3,750, so this bound allows
  // one cut and catches a fit that goes on cutting.
  EXPECT_GT(cjk.threads[0].messages[0].body.size(), 5000u);

  ManagedContext small;
  small.threads.push_back(thread("t1", {"short"}));
  auto untouched = fitAIContext({threadSource("t1")}, small);
  // The flag must stay false when nothing had to go, or callers could not tell a complete context
  // from a shortened one.
  EXPECT_FALSE(untouched.trimmed);
}

}  // namespace
}  // namespace velmora::assistant
