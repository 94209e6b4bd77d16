// When the pause between passes starts, how it grows and what starts it over, as a table of pass
// sequences: each pass names the folders it left unsettled and whether the server prompted it.
#include <gtest/gtest.h>

#include "sync/syncer/restless.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using mailsync::Unrest;

namespace {

struct Pass {
  std::map<std::string, Unrest> unsettled;
  bool prompted = true;
};

const std::map<std::string, Unrest> kInboxChanges{{"INBOX", Unrest::keepsChanging}};
const std::map<std::string, Unrest> kArchiveRefuses{{"Archive", Unrest::refuses}};

// The pause after each pass in seconds, 0 for none.
std::vector<std::int64_t> pauses(const std::vector<Pass>& passes) {
  // A fresh object for each sequence, so no run carries over between cases. The first pause is 1
  // second and the longest 300.
  Restlessness restless(1s, 300s);
  std::vector<std::int64_t> out;
  for (const auto& p : passes) {
    auto wait = restless.afterPass(p.unsettled, p.prompted);
    // The cast drops fractions, so a pause below one second would look like none in the table.
    out.push_back(wait ? std::chrono::duration_cast<std::chrono::seconds>(wait->delay).count() : 0);
  }
  return out;
}

TEST(Restlessness, PausesGrowWhileTheSameFolderKeepsFailingToSettle) {
  struct Case {
    const char* what;
    std::vector<Pass> passes;
    std::vector<std::int64_t> pauses;
  };
  const Pass changes{kInboxChanges}, refuses{kArchiveRefuses}, calm{{}}, both{{{"INBOX", Unrest::keepsChanging},
                                                                            {"Archive", Unrest::refuses}}};
  const Pass woken{kInboxChanges, false};
  // Twelve passes are just enough to reach the limit: two without a pause, nine from 1 to 256
  // seconds, and a twelfth where doubling would give 512 and 300 is used.
  std::vector<Pass> many(12, changes);
  // Runs are counted per folder. In {changes, both, both, refuses} INBOX is unsettled for the
  // third time at pass three, which gives 1; Archive gets there only at pass four, so that pause
  // is 1 again and not 2. A settled pass clears the runs and counts for nothing, while an
  // unprompted one is itself the first of a new run: woken, changes, changes ends in a pause of 1.
  const Case cases[] = {
      {"two unsettled passes are no pattern yet", {changes, changes}, {0, 0}},
      {"from the third on the pause doubles", {changes, changes, changes, changes, changes}, {0, 0, 1, 2, 4}},
      {"up to the longest wait", many, {0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300}},
      {"a settled pass starts over", {changes, changes, changes, calm, changes, changes}, {0, 0, 1, 0, 0, 0}},
      {"refusals count like changes", {refuses, refuses, refuses}, {0, 0, 1}},
      {"another folder is another run", {changes, refuses, changes, refuses}, {0, 0, 0, 0}},
      {"a folder keeps its run beside others", {changes, both, both, refuses}, {0, 0, 1, 1}},
      {"a pass the server did not prompt starts over", {changes, changes, woken, changes, changes}, {0, 0, 0, 0, 1}},
  };
  // The label names the failing sequence, since the loop goes on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(pauses(c.passes), c.pauses) << c.what;
}

TEST(Restlessness, TheAccountSaysWhatTheServerDoesAndWhatToDo) {
  EXPECT_EQ(restlessText("imap.example.com", {"INBOX", Unrest::keepsChanging, 4s}),
            "imap.example.com reports changes in INBOX at every look that never settle, so syncing now pauses 4 "
            "seconds between passes. If this goes on, ask your mail provider to check the server.");
  // A pause of 20ms must read as "1 second", in the singular, and not as 0 seconds.
  EXPECT_EQ(restlessText("imap.example.com", {"Archive", Unrest::refuses, 20ms}),
            "imap.example.com keeps refusing to hand over mail in Archive, so syncing now pauses 1 second between "
            "attempts. If this goes on, ask your mail provider to check the server.");
}

}  // namespace
