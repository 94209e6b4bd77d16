/*
 * Judges a server from the status texts and refusals that sync passes hand in, and turns that into
 * waiting times and one line for the user. Folder state sits in two maps keyed by path: a run
 * count that afterPass raises or clears, and the hold made once the run is long enough; a hold
 * exists only beside a run. Refused messages are kept apart, keyed by mailbox id and UID. Within a
 * pass, refused must be called before fetched, which forgets each tried message that carries no
 * refusal from that pass. The caller supplies the time, and the object takes no lock of its own.
 */
#include "sync/mailsync/server_judgement.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::mailsync {
namespace {

// "UIDVALIDITY/MESSAGES/UIDNEXT" of a status text: what moves only when mail comes, goes or is
// numbered anew. Texts stored by earlier versions have the same first three fields.
std::string_view numbering(std::string_view text) {
  // "7/12/40/3/99" gives "7/12/40". The third slash is found but not stepped over, so the cut
  // falls just before it; a text with fewer than three slashes comes back whole.
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find('/', at);
    if (at == std::string_view::npos) return text;
    if (field < 2) ++at;
  }
  return text.substr(0, at);
}

std::string_view uidValidity(std::string_view text) { return text.substr(0, text.find('/')); }

// "MESSAGES/UIDNEXT" of a status text.
std::string_view counts(std::string_view text) {
  // "7/12/40/3/99" gives "12/40"; an empty text gives an empty result.
  auto n = numbering(text);
  auto at = n.find('/');
  return at == std::string_view::npos ? std::string_view{} : n.substr(at + 1);
}

// Rounds up to whole seconds and never says zero: 1500 ms reads "2 seconds", 0 ms "1 second".
std::string span(std::chrono::milliseconds delay) {
  auto seconds = std::max<std::int64_t>(1, (delay.count() + 999) / 1000);
  return seconds == 1 ? "1 second" : fmt::format("{} seconds", seconds);
}

}  // namespace

// From "7/12/40" to "7/13/41" is settled if the pass found a message, unsettled if it found none
// and lost none. A new first field is unsettled whatever was found, since renumbering alone makes
// stored mail look gone and new.
bool unsettled(std::string_view before, std::string_view now, std::size_t found, std::size_t gone) {
  if (before.empty() || numbering(before) == numbering(now)) return false;
  return renumbered(before, now) || (found == 0 && gone == 0);
}

bool renumbered(std::string_view before, std::string_view now) {
  return !before.empty() && uidValidity(before) != uidValidity(now);
}

bool mailCameOrWent(std::string_view before, std::string_view now) { return counts(before) != counts(now); }

bool ServerJudgement::holds(const std::string& folder, Time now) const {
  auto it = holds_.find(folder);
  return it != holds_.end() && now < it->second.until;
}

// Only shortens the hold. The entry must stay, because afterPass takes it as the sign that the run
// goes on even in an unprompted pass.
void ServerJudgement::release(const std::string& folder, Time now) {
  if (auto it = holds_.find(folder); it != holds_.end()) it->second.until = std::min(it->second.until, now);
}

std::vector<FolderHold> ServerJudgement::afterPass(const std::map<std::string, Unrest>& unsettled,
                                                   const std::set<std::string>& held, bool prompted, Time now) {
  // A folder the pass looked at and found settled starts over.
  for (auto it = runs_.begin(); it != runs_.end();) {
    // A held folder was not looked at, so nothing was learned about it: its run and hold both
    // stay.
    if (unsettled.count(it->first) || held.count(it->first)) {
      ++it;
      continue;
    }
    holds_.erase(it->first);
    it = runs_.erase(it);
  }
  std::vector<FolderHold> started;
  for (const auto& [folder, why] : unsettled) {
    // Only looks that follow each other at the server's word can hammer it; the look that ends
    // a hold goes on with the run that made it.
    auto run = runs_.find(folder);
    bool goesOn = run != runs_.end() && (prompted || holds_.count(folder));
    int n = goesOn ? run->second + 1 : 1;
    runs_[folder] = n;
    if (n < kRestlessPasses) {
      holds_.erase(folder);
      continue;
    }
    // With the default waits, the 3rd restless pass in a row holds for 1 s, the 4th for 2 s, the
    // 5th for 4 s, and from the 12th on the 300 s cap applies. Stopping the doubling at the cap
    // keeps a very long run from overflowing.
    auto delay = firstWait_;
    for (int i = kRestlessPasses; i < n && delay < longestWait_; ++i) delay *= 2;
    delay = std::min(delay, longestWait_);
    FolderHold hold{folder, why, delay, now + delay};
    holds_[folder] = hold;
    started.push_back(hold);
  }
  return started;
}

void ServerJudgement::refused(const std::string& mailboxId, std::uint32_t uid, const RefusedMessage& where,
                              std::uint64_t pass, Time now) {
  auto& m = refused_[{mailboxId, uid}];
  // The old count and delay are read before `where` overwrites the record; the count, pass and
  // times in `where` itself are ignored.
  int refusals = m.refusals + 1;
  auto delay = refusals == 1 ? firstWait_ : std::min(m.delay * 2, longestWait_);
  m = where;
  m.refusals = refusals;
  m.pass = pass;
  m.delay = delay;
  m.nextTry = now + delay;
}

bool ServerJudgement::waits(const std::string& mailboxId, std::uint32_t uid, Time now) const {
  auto it = refused_.find({mailboxId, uid});
  return it != refused_.end() && now < it->second.nextTry;
}

std::vector<std::uint32_t> ServerJudgement::takeDue(const std::string& mailboxId, std::uint32_t uidValidity, Time now) {
  std::vector<std::uint32_t> due;
  // Keys sort by mailbox id, then UID, so starting at UID 0 walks exactly this mailbox's messages.
  for (auto it = refused_.lower_bound({mailboxId, 0}); it != refused_.end() && it->first.first == mailboxId;) {
    auto& m = it->second;
    if (m.uidValidity != uidValidity) {
      it = refused_.erase(it);
      continue;
    }
    if (now >= m.nextTry) {
      due.push_back(it->first.second);
      // Moves the next try on by the same delay; only another refusal doubles it.
      m.nextTry = now + m.delay;
    }
    ++it;
  }
  // Highest UID first, the order in which new UIDs are listed too.
  std::sort(due.begin(), due.end(), std::greater<>());
  return due;
}

std::vector<std::pair<std::string, RefusedMessage>> ServerJudgement::dueMailboxes(Time now) const {
  std::vector<std::pair<std::string, RefusedMessage>> out;
  for (const auto& [key, m] : refused_) {
    if (now < m.nextTry || holds(m.path, now)) continue;
    // Messages of one mailbox are neighbours in the map, so comparing with the last entry is
    // enough to list it once, with its first due message standing for it.
    if (out.empty() || out.back().first != key.first) out.emplace_back(key.first, m);
  }
  return out;
}

void ServerJudgement::fetched(const std::string& mailboxId, const std::vector<std::uint32_t>& tried,
                              std::uint64_t pass) {
  // A message refused again in this very pass carries its number and is kept, along with its grown
  // delay.
  for (auto uid : tried)
    if (auto it = refused_.find({mailboxId, uid}); it != refused_.end() && it->second.pass != pass) refused_.erase(it);
}

void ServerJudgement::keepMailboxes(const std::set<std::string>& present) {
  std::erase_if(refused_, [&](const auto& e) { return !present.count(e.first.first); });
}

std::optional<ServerJudgement::Time> ServerJudgement::nextDue(Time now) const {
  std::optional<Time> next;
  auto consider = [&next](Time t) {
    if (!next || t < *next) next = t;
  };
  // Expired holds count too, so the result can lie in the past, meaning a look is due at once.
  for (const auto& [folder, hold] : holds_) consider(hold.until);
  // A held folder's messages wait for its hold.
  for (const auto& [key, m] : refused_)
    if (!holds(m.path, now)) consider(m.nextTry);
  return next;
}

std::optional<std::string> ServerJudgement::accountLine(const std::string& host,
                                                        const std::optional<std::string>& refusedChange,
                                                        Time) const {
  std::vector<std::string> parts;
  if (refusedChange) parts.push_back(*refusedChange);
  // A hold whose time is up still names its folder until a look finds the folder settled: a
  // pass that ran while it was held, or the look that ends it, says nothing new of the folder,
  // and the line would otherwise read "done" between two holds of a folder that never settled.
  const FolderHold* longest = nullptr;
  // Only the longest hold is told; on a tie, the first by path.
  for (const auto& [folder, hold] : holds_)
    if (!longest || hold.delay > longest->delay) longest = &hold;
  if (longest) parts.push_back(holdText(host, *longest));
  for (const auto& [key, m] : refused_) {
    // One message stands for all that were refused often enough, the first by mailbox id and UID,
    // which keeps the line short.
    if (m.refusals < kRefusalsTold) continue;
    parts.push_back(refusedMessageText(host, m));
    break;
  }
  if (parts.empty()) return std::nullopt;
  std::string line = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) line += " " + parts[i];
  return line;
}

std::string holdText(const std::string& host, const FolderHold& hold) {
  if (hold.why == Unrest::refuses)
    return fmt::format(
        "{} keeps refusing to hand over mail in {}, so that folder is now tried only every {}; the other folders "
        "sync as usual. If this goes on, ask your mail provider to check the server.",
        host, hold.folder, span(hold.delay));
  return fmt::format(
      "{} reports changes in {} at every look that never settle, so that folder is now synced only every {}; the "
      "other folders sync as usual. If this goes on, ask your mail provider to check the server.",
      host, hold.folder, span(hold.delay));
}

std::string refusedMessageText(const std::string& host, const RefusedMessage& message) {
  return fmt::format(
      "{} keeps refusing to hand over a message in {}, so it is left aside and asked for again in {}. If this goes "
      "on, ask your mail provider to check the server.",
      host, message.path, span(message.delay));
}

}  // namespace velmora::mailsync
