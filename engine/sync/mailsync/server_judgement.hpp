#pragma once
// What the sync makes of a server, in one place: which folders did not settle in a pass, how
// long such a folder is held back from the passes, which messages the server refused to hand
// over and when each is asked for again, and the sentence the account shows about it all.
//
// Some servers report a folder as changed at every look (a new UIDVALIDITY or UIDNEXT each time)
// or refuse the same command on every pass. When one folder fails to settle in several passes in
// a row, each started at the server's word, that folder alone is held back, twice as long each
// time; the other folders, the INBOX above all, sync as before. A change of flags made elsewhere
// is no unrest: the pass settles it by reading the flags. A message the server will not hand
// over is left aside and asked for again by itself, later each time; the rest of its folder
// syncs as usual.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::mailsync {

using JudgementClock = std::chrono::steady_clock;

// Why a folder did not settle in a pass.
enum class Unrest {
  // Its numbering changed, yet the pass found nothing new and nothing gone (or it was renumbered).
  keepsChanging,
  // The server refused a command on it, so the pass had to leave some of it for later.
  refuses,
};

// Passes in a row in which one folder does not settle before it is held back.
inline constexpr int kRestlessPasses = 3;
// Refusals in a row of one message before the account tells the user about it: a message that
// arrives with its first retry was only a passing refusal.
inline constexpr int kRefusalsTold = 2;

// Whether a folder did not settle in a look that found its status text changed from `before`
// (empty: never looked at) to `now` and, comparing, `found` new and `gone` vanished messages.
// Only the numbering counts (UIDVALIDITY, MESSAGES, UIDNEXT): UNSEEN and HIGHESTMODSEQ move with
// every flag another client sets, which the look has read.
bool unsettled(std::string_view before, std::string_view now, std::size_t found, std::size_t gone);

// Whether the folder was numbered anew (a new UIDVALIDITY) between the look with status text
// `before` (empty: never looked at) and the one with `now`.
bool renumbered(std::string_view before, std::string_view now);

// Whether a held folder, last looked at with status text `before`, now has mail that came or
// went (MESSAGES or UIDNEXT moved): news that ends its hold. A new UIDVALIDITY alone is no news,
// or a server that renumbers at every look would never be held.
bool mailCameOrWent(std::string_view before, std::string_view now);

// A folder held back from the passes, and why.
struct FolderHold {
  std::string folder;
  Unrest why = Unrest::keepsChanging;
  std::chrono::milliseconds delay{0};
  JudgementClock::time_point until{};
};

// A message the server refused to hand over, remembered for its next attempt.
struct RefusedMessage {
  std::string path;
  std::uint32_t uidValidity = 0;
  int rank = 1;          // of its folder's work
  bool notify = false;   // new mail there is announced
  int refusals = 0;      // in a row
  std::uint64_t pass = 0;  // the pass of the last refusal
  std::chrono::milliseconds delay{0};
  JudgementClock::time_point nextTry{};
};

class ServerJudgement {
 public:
  using Time = JudgementClock::time_point;

  ServerJudgement() = default;
  // Holds and retries start at `firstWait` and double up to `longestWait`.
  ServerJudgement(std::chrono::milliseconds firstWait, std::chrono::milliseconds longestWait)
      : firstWait_(firstWait), longestWait_(longestWait) {}

  // ---- folders ----

  // Whether a pass starting at `now` leaves the folder alone.
  bool holds(const std::string& folder, Time now) const;
  // The server told news of the folder (IDLE on the INBOX): the next pass looks at it at once,
  // and its run goes on should it still not settle.
  void release(const std::string& folder, Time now);
  // Takes the folders a pass left unsettled and those it left alone because they were held;
  // `prompted` tells whether the pass started at the server's word (rather than after a wake, a
  // timer or at a session's start). Gives the holds that start now.
  std::vector<FolderHold> afterPass(const std::map<std::string, Unrest>& unsettled, const std::set<std::string>& held,
                                    bool prompted, Time now);

  // ---- messages ----

  // The server refused to hand over the message in the pass numbered `pass`.
  void refused(const std::string& mailboxId, std::uint32_t uid, const RefusedMessage& where, std::uint64_t pass,
               Time now);
  // Whether the message was refused and its next attempt has not come yet.
  bool waits(const std::string& mailboxId, std::uint32_t uid, Time now) const;
  // The refused messages of the mailbox whose next attempt has come, each given its next turn
  // already (so one that cannot even be asked for waits too). Messages remembered under another
  // UIDVALIDITY are forgotten.
  std::vector<std::uint32_t> takeDue(const std::string& mailboxId, std::uint32_t uidValidity, Time now);
  // The mailboxes with messages whose next attempt has come, and where they are.
  std::vector<std::pair<std::string, RefusedMessage>> dueMailboxes(Time now) const;
  // After `tried` were asked for in the pass numbered `pass`: those not refused again arrived or
  // are gone from the server, and are forgotten.
  void fetched(const std::string& mailboxId, const std::vector<std::uint32_t>& tried, std::uint64_t pass);
  // Forgets the messages of mailboxes not in `present` (folders gone from the server).
  void keepMailboxes(const std::set<std::string>& present);

  // ---- both ----

  // When the next held folder or refused message is due, if any: the wait for mail ends then.
  std::optional<Time> nextDue(Time now) const;
  // The sentence the account shows: the change the push gave up (`refusedChange`) first, then a
  // folder held since its first hold until a look finds it settled, then a message refused again
  // and again; none when all is well.
  std::optional<std::string> accountLine(const std::string& host, const std::optional<std::string>& refusedChange,
                                         Time now) const;

  const std::map<std::string, FolderHold>& currentHolds() const { return holds_; }

 private:
  std::chrono::milliseconds firstWait_{1000};
  std::chrono::milliseconds longestWait_{300000};
  std::map<std::string, int> runs_;  // folder -> passes in a row it did not settle
  std::map<std::string, FolderHold> holds_;
  std::map<std::pair<std::string, std::uint32_t>, RefusedMessage> refused_;  // (mailbox id, UID)
};

// The sentences of a hold and of a refused message.
std::string holdText(const std::string& host, const FolderHold& hold);
std::string refusedMessageText(const std::string& host, const RefusedMessage& message);

}  // namespace velmora::mailsync
