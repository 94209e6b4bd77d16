// Which copies stand is read only from what the server says of the UIDs asked about: a FETCH it
// sends unasked (another client's flag change, another message) never makes a copy count as made.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/mailsync/copy_take_back.hpp"
#include "scripted_link.hpp"
#include "testing/test_support.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::net::testing::Peer;
using velmora::net::testing::ScriptedServer;

namespace {

struct Case {
  const char* label;
  std::vector<std::uint32_t> asked;
  std::string answer;  // the untagged lines the server sends before its OK to UID FETCH
  std::set<std::uint32_t> standing;
};

std::set<std::uint32_t> standingAt(const std::string& answer, const std::vector<std::uint32_t>& asked) {
  ScriptedServer server([&](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
    while (auto line = p.readLine()) {
      auto sp = line->find(' ');
      std::string tag = line->substr(0, sp), cmd = line->substr(sp + 1);
      if (cmd == "LOGOUT") {
        p.send("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      }
      p.send((cmd.starts_with("UID FETCH") ? answer : "") + tag + " OK done\r\n");
    }
  });
  auto link = velmora::testing::scriptedLink(server.port());
  if (!link) return {};
  auto standing = mailsync::standingUids(*link, asked);
  EXPECT_TRUE(standing) << standing.error().text();
  (void)link->end({});
  return standing ? *standing : std::set<std::uint32_t>{};
}

TEST(StandingCopies, OnlyTheUidsAskedAboutCount) {
  const Case cases[] = {
      {"an unasked message's FETCH beside the asked one marked deleted", {5},
       "* 1 FETCH (UID 5 FLAGS (\\Deleted))\r\n* 2 FETCH (UID 9 FLAGS (\\Seen))\r\n", {}},
      {"an unasked message's FETCH beside a gone one", {5, 6},
       "* 1 FETCH (UID 5 FLAGS ())\r\n* 3 FETCH (UID 7 FLAGS ())\r\n", {5}},
      {"a flag change without a UID", {5}, "* 2 FETCH (FLAGS ())\r\n", {}},
      {"both asked, one marked deleted", {5, 6},
       "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 6 FLAGS (\\Deleted \\Seen))\r\n", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(standingAt(c.answer, c.asked), c.standing) << c.label;
}

}  // namespace
