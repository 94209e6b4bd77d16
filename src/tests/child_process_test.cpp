// The launcher: ordered lines of both streams, termination last, standard input held open until
// the handle lets go, forced kill, and an orderly stop that falls back to a kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_child/child_process.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

Spawned shell(const std::string& script) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.environment = {"PATH=/usr/bin:/bin"};
  auto s = spawnChild(c);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return std::move(*s);
}

// Every event until the queue ends (or 20 s pass).
std::vector<ChildEvent> drain(ChildEvents& events) {
  std::vector<ChildEvent> all;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auto e = events.next(deadline)) all.push_back(std::move(*e));
  return all;
}

std::vector<std::string> linesOf(const std::vector<ChildEvent>& events, bool stdout) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (stdout)
      if (auto* l = std::get_if<StdoutLine>(&e)) lines.push_back(l->bytes);
    if (!stdout)
      if (auto* l = std::get_if<StderrLine>(&e)) lines.push_back(l->bytes);
  }
  return lines;
}

TEST(ChildProcess, LinesInOrderAndTerminationLast) {
  auto child = shell("echo one; echo warn >&2; echo two; i=0; while [ $i -lt 2000 ]; do echo $i; i=$((i+1)); done; "
                     "printf 'no newline'; printf 'err end' >&2; exit 3");
  auto events = drain(*child.events);
  ASSERT_FALSE(events.empty());
  auto* t = std::get_if<Terminated>(&events.back());
  ASSERT_NE(t, nullptr) << "termination comes last";
  EXPECT_EQ(t->code, 3);
  EXPECT_FALSE(t->signal);
  auto out = linesOf(events, true);
  ASSERT_EQ(out.size(), 2003u);
  EXPECT_EQ(out[0], "one");
  EXPECT_EQ(out[1], "two");
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(out[2 + i], std::to_string(i));
  EXPECT_EQ(out.back(), "no newline");
  EXPECT_EQ(linesOf(events, false), (std::vector<std::string>{"warn", "err end"}));
  EXPECT_TRUE(child.child->exited());
}

TEST(ChildProcess, StandardInputStaysOpenUntilTheHandleStops) {
  auto child = shell("read line; echo \"read ended\"");
  EXPECT_FALSE(child.events->next(std::chrono::steady_clock::now() + 300ms)) << "the child must still be waiting";
  EXPECT_FALSE(child.child->exited());
  EXPECT_TRUE(child.child->stop(5s)) << "closing standard input lets it end by itself";
  auto events = drain(*child.events);
  EXPECT_EQ(linesOf(events, true), (std::vector<std::string>{"read ended"}));
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 0);
}

TEST(ChildProcess, ChildHasAProcessGroupOfItsOwn) {
  // A terminal's Ctrl+C goes to this program's process group; the child must not be in it.
  auto child = shell("read line");
  pid_t pid = child.child->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_TRUE(child.child->stop(5s));
}

TEST(ChildProcess, KillEndsItBySignal) {
  auto child = shell("exec sleep 30");
  child.child->kill();
  auto events = drain(*child.events);
  ASSERT_FALSE(events.empty());
  auto t = std::get<Terminated>(events.back());
  EXPECT_FALSE(t.code);
  EXPECT_EQ(t.signal, SIGKILL);
}

TEST(ChildProcess, StopKillsAChildThatDoesNotEnd) {
  // Ignores the end of its input and keeps running.
  auto child = shell("exec sleep 30 </dev/null");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.child->stop(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto events = drain(*child.events);
  EXPECT_EQ(std::get<Terminated>(events.back()).signal, SIGKILL);
}

TEST(ChildProcess, DroppedHandleKillsTheChild) {
  auto child = shell("exec sleep 30 </dev/null");
  child.child.reset();
  auto events = drain(*child.events);
  EXPECT_EQ(std::get<Terminated>(events.back()).signal, SIGKILL);
}

TEST(ChildProcess, ProgramThatCannotStart) {
  ChildCommand c;
  c.program = "/nonexistent/velmora-engine";
  auto s = spawnChild(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "/nonexistent/velmora-engine: No such file or directory");
  c.program = "/etc/passwd";
  s = spawnChild(c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("Permission denied"), std::string::npos) << s.error();
}

}  // namespace
}  // namespace velmora::desktop

namespace velmora::desktop {
namespace {

TEST(ChildProcess, StopDoesNotWaitForWhatTheChildLeftBehind) {
  // The child ends at once when its input closes, but a process it started keeps its output
  // pipes open for a while; the stop must not wait for that one.
  auto child = shell("(sleep 1.2) & read line; exit 0");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.child->stop(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  auto events = drain(*child.events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 0) << "termination still comes, after the streams end";
}

}  // namespace
}  // namespace velmora::desktop
