// The readiness cell, the `engine` command and the output reader that feeds them.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "commands/engine_command.hpp"
#include "engine_child/engine_child.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

const EngineInfo kInfo{"http://127.0.0.1:5123", "TOKEN"};

// Rewinds first, because the reader under test leaves the position at the end of what it wrote,
// and C requires a reposition between writing and reading on one stream. The file stays open; the
// caller closes it.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(EngineCommand, OnlyTheMailWindowIsAnswered) {
  Readiness cell;
  cell.publish(kInfo);
  // The label must match exactly: another case, a trailing space and an empty label are all
  // refused, although the cell already holds a value.
  for (const char* label : {"notch", "Main", "", "main "}) {
    auto r = engineCommand(label, cell);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "Only the main mail window can access the engine.");
  }
  EXPECT_EQ(engineCommand("main", cell).value(), kInfo);
}

TEST(EngineCommand, OutcomesOfTheCell) {
  {
    Readiness cell;
    // Nothing is published and the cell stays open, so the call waits out its 50 ms and reports a
    // timeout.
    auto r = engineCommand("main", cell, 50ms);
    EXPECT_EQ(r.error(), "mail engine startup timed out");
  }
  {
    Readiness cell;
    cell.close();
    auto start = std::chrono::steady_clock::now();
    // The 10 s limit is far above the 1 s bound checked below, so a call that waited for its limit
    // instead of noticing the closed cell would fail.
    auto r = engineCommand("main", cell, 10s);
    EXPECT_EQ(r.error(), "engine exited before it was ready");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a closed cell answers at once";
  }
  {
    // A value published just before the cell closed is still answered.
    Readiness cell;
    cell.publish(kInfo);
    cell.close();
    EXPECT_EQ(engineCommand("main", cell, 10s).value(), kInfo);
  }
}

TEST(EngineCommand, EveryWaitingCallGetsTheHandshake) {
  Readiness cell;
  std::vector<std::future<Outcome<EngineInfo>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return engineCommand("main", cell, 20s); }));
  // Gives the four threads time to start waiting, so that one publish has to wake them all. A
  // thread that comes late finds the value already there, so the result does not depend on this
  // pause.
  std::this_thread::sleep_for(50ms);
  cell.publish(kInfo);
  for (auto& c : calls) EXPECT_EQ(c.get().value(), kInfo);
}

TEST(EngineOutput, FirstValidHandshakeWinsAndStderrIsRelayed) {
  // The events are queued and ended before the reader starts, so it can run on the test's own
  // thread and come to its end.
  auto events = std::make_shared<ChildEvents>();
  events->push(StdoutLine{"not json"});
  events->push(StderrLine{"starting  "});
  events->push(LauncherError{"a read failed"});
  // Well-formed JSON, but 70000 is above the highest port, 65535, so this is no handshake and the
  // reader goes on looking.
  events->push(StdoutLine{R"({"port":70000,"token":"X"})"});
  events->push(StdoutLine{R"({"port":5123,"token":"TOKEN"})"});
  // Comes after a valid handshake and must not replace it: the cell keeps port 5123.
  events->push(StdoutLine{R"({"port":6000,"token":"LATER"})"});
  events->push(StderrLine{"serving"});
  // The first member is the exit status and the second the signal; here only the signal is set.
  events->push(Terminated{std::nullopt, 9});
  events->end();

  auto cell = std::make_shared<Readiness>();
  std::FILE* err = std::tmpfile();
  pumpEngineOutput(events, ReadinessSender(cell), err);

  EXPECT_EQ(cell->current(), kInfo);
  EXPECT_TRUE(cell->closed());
  // The whole text is compared, which also shows that trailing spaces are cut and that neither
  // stdout lines nor the launcher's error are relayed.
  EXPECT_EQ(readAll(err), "[engine] starting\n[engine] serving\n[engine] The mail engine was ended by signal 9 (Killed).\n");
  std::fclose(err);
  // After the reader ended, calls still get the published address at once.
  EXPECT_EQ(engineCommand("main", *cell, 10s).value(), kInfo);
}

TEST(EngineOutput, ExitWithoutHandshakeAnswersTheEnginesLastWords) {
  const std::string inUse =
      "The mail folder /home/u/.local/share/dev.velmora.local is in use by another Brisel engine (process 41). "
      "Quit Brisel first.";
  // The engine's stderr lines in order, and the error a call must get once the engine has ended
  // without a handshake.
  struct Case {
    std::vector<std::string> stderrLines;
    std::string answer;
  };
  for (const Case& c : {
           // The engine's fatal line, its date-and-time stamp taken off; earlier lines do not count.
           Case{{"2026/12/17 03:10:00 cleaning attachment files: busy", "2026/12/17 03:10:01 " + inUse + "  "}, inUse},
           Case{{"mail data must be stored in a real directory"}, "mail data must be stored in a real directory"},
           // A stamp of another shape is part of the text; blank lines say nothing.
           Case{{"2026-12-17 03:10:01 odd"}, "2026-12-17 03:10:01 odd"},
           Case{{"2026/12/17 03:10:01 last words", "   "}, "last words"},
           Case{{}, "engine exited before it was ready"},
       }) {
    SCOPED_TRACE(c.answer);
    auto events = std::make_shared<ChildEvents>();
    for (const auto& line : c.stderrLines) events->push(StderrLine{line});
    events->push(Terminated{1, std::nullopt});
    events->end();
    auto cell = std::make_shared<Readiness>();
    std::FILE* err = std::tmpfile();
    pumpEngineOutput(events, ReadinessSender(cell), err);
    std::string relayed = readAll(err);
    std::fclose(err);
    // Searched for rather than compared whole, because the relayed stderr lines come before it.
    EXPECT_NE(relayed.find("[engine] The mail engine ended with exit status 1.\n"), std::string::npos) << relayed;
    // The last non-blank line becomes the answer. In the first case the "busy" line is passed
    // over, and the second line loses its stamp and its two trailing spaces, which leaves `inUse`.
    EXPECT_EQ(engineCommand("main", *cell, 10s).error(), c.answer);
  }
}

TEST(EngineOutput, AReasonKnownBetterThanTheEnginesReplacesItsLastWordsOnlyWhenItWasNeverReady) {
  const std::string better = "An earlier program is still saving a message.";
  // The callback offers the same better reason in both rounds, so a different outcome can come
  // only from the handshake.
  for (bool wasReady : {false, true}) {
    SCOPED_TRACE(wasReady);
    auto events = std::make_shared<ChildEvents>();
    if (wasReady) events->push(StdoutLine{R"({"port":5123,"token":"TOKEN"})"});
    events->push(StderrLine{"2026/12/17 03:10:01 The mail folder is in use by another engine."});
    events->push(Terminated{1, std::nullopt});
    events->end();
    auto cell = std::make_shared<Readiness>();
    std::FILE* err = std::tmpfile();
    pumpEngineOutput(events, ReadinessSender(cell), err, [&] { return std::optional<std::string>(better); });
    std::string relayed = readAll(err);
    std::fclose(err);
    auto answer = engineCommand("main", *cell, 10s);
    if (wasReady) {
      EXPECT_EQ(answer.value(), kInfo);
      // For an engine that was ready, the better reason must stay out of the relayed output as
      // well as out of the answer.
      EXPECT_EQ(relayed.find(better), std::string::npos) << relayed;
    } else {
      EXPECT_EQ(answer.error(), better);
      EXPECT_NE(relayed.find(better + "\n"), std::string::npos) << relayed;
    }
  }
}

// With no callback given, the engine's own last words must not displace the published address
// either.
TEST(EngineOutput, AnEngineThatWasReadyKeepsItsAddressAfterItsLastWords) {
  auto events = std::make_shared<ChildEvents>();
  events->push(StdoutLine{R"({"port":5123,"token":"TOKEN"})"});
  events->push(StderrLine{"2026/12/17 03:10:01 listen: closed"});
  events->push(Terminated{1, std::nullopt});
  events->end();
  auto cell = std::make_shared<Readiness>();
  std::FILE* err = std::tmpfile();
  pumpEngineOutput(events, ReadinessSender(cell), err);
  std::fclose(err);
  EXPECT_EQ(engineCommand("main", *cell, 10s).value(), kInfo);
}

}  // namespace
}  // namespace velmora::desktop
