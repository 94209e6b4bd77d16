/*
 * Turns runs of unsettled passes into one wait and its wording for the user. The counts persist
 * between calls, so afterPass needs every pass in order, even one that left nothing unsettled,
 * which clears them.
 */
#include "sync/syncer/restless.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora {

std::optional<RestlessWait> Restlessness::afterPass(const std::map<std::string, mailsync::Unrest>& unsettled,
                                                    bool prompted) {
  std::map<std::string, int> runs;
  // A pass the server did not prompt starts every run over: only passes that follow each other
  // at the server's word can hammer it.
  for (const auto& [folder, why] : unsettled) runs[folder] = prompted && runs_.count(folder) ? runs_[folder] + 1 : 1;
  // A folder that settled was not copied and so loses its count; every key left is in `unsettled`,
  // so at() below cannot throw.
  runs_ = std::move(runs);

  std::optional<RestlessWait> wait;
  int longest = 0;
  for (const auto& [folder, run] : runs_) {
    // On equal runs the folder first in map order is kept.
    if (run < kRestlessPasses || run <= longest) continue;
    longest = run;
    wait = RestlessWait{folder, unsettled.at(folder), firstWait_};
  }
  if (!wait) return std::nullopt;
  // From a first wait of 1 s, run 3 gives 1 s and run 5 gives 4 s, unless capped.
  for (int i = kRestlessPasses; i < longest && wait->delay < longestWait_; ++i) wait->delay *= 2;
  wait->delay = std::min(wait->delay, longestWait_);
  return wait;
}

std::string restlessText(const std::string& host, const RestlessWait& wait) {
  // Rounds up: 1500 ms reads as 2 seconds, zero as 1.
  auto seconds = std::max<std::int64_t>(1, (wait.delay.count() + 999) / 1000);
  std::string span = seconds == 1 ? "1 second" : fmt::format("{} seconds", seconds);
  if (wait.why == mailsync::Unrest::refuses)
    return fmt::format(
        "{} keeps refusing to hand over mail in {}, so syncing now pauses {} between attempts. If this goes on, "
        "ask your mail provider to check the server.",
        host, wait.folder, span);
  return fmt::format(
      "{} reports changes in {} at every look that never settle, so syncing now pauses {} between passes. If this "
      "goes on, ask your mail provider to check the server.",
      host, wait.folder, span);
}

}  // namespace velmora
