#pragma once
// The notch commands over the desktop program: the last snapshot the mail window pushed, the one
// panel question waiting for its answer, and the events that carry both to the other page.
// Everything that passes is checked and trimmed here, so neither page can make the other hold
// more than the limits allow.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_dispatch.hpp"
#include "notch/breakable_lock.hpp"
#include "notch/window_host.hpp"
#include "notch/wire_records.hpp"

namespace velmora::desktop::notch {

inline constexpr const char* kActivityUnavailableText = "Activity is unavailable";
inline constexpr const char* kZorviUnavailableText = "Zorvi is unavailable";
inline constexpr const char* kExpiredActivityText = "This activity has expired";
inline constexpr const char* kInvalidMessageText = "Enter a message of up to 1,000 characters.";
inline constexpr const char* kStillReplyingText = "Zorvi is still replying.";
inline constexpr const char* kOpenToConnectText = "Open Brisel to connect Zorvi.";
inline constexpr const char* kExpiredRequestText = "This request has expired.";
inline constexpr const char* kInvalidMailCoverageText = "Invalid email search coverage.";
inline constexpr const char* kInvalidCalendarCoverageText = "Invalid calendar coverage.";
inline constexpr const char* kInvalidSelectedEmailText = "Invalid selected email.";
inline constexpr const char* kAllowEmailText = "Allow email access in Brisel Settings first.";
inline constexpr const char* kAllowCalendarText = "Allow calendar access in Brisel Settings first.";
inline constexpr const char* kSelectedChangedText = "The selected email has changed. Refresh its context first.";
inline constexpr const char* kOpenToUpdateText = "Open Brisel to update context.";

// A question older than this many whole seconds no longer blocks the next one.
inline constexpr long kPendingBlocksSeconds = 64;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct PendingRequest {
  std::string id;
  std::chrono::steady_clock::time_point started;
};

struct NotchState {
  Snapshot snapshot;
};

struct NotchChatState {
  std::optional<PendingRequest> pending;
};

// The snapshot as it is stored: texts cut to their limits, items kept to the first twelve of the
// known kinds, context choices that the settings do not allow switched off.
Snapshot normaliseSnapshot(Snapshot snapshot);

// Whether a snapshot gives the panel something to show in its strip.
bool hasContent(const Snapshot& snapshot);

class NotchPanel : public NotchCommands {
 public:
  NotchPanel(std::shared_ptr<NotchWindowHost> host, MonotonicClock clock);

  Outcome<Json> update(Snapshot snapshot, bool enabled) override;
  Outcome<Json> reply(ChatReply reply) override;
  Outcome<Json> snapshot() override;
  Outcome<Json> expand(bool expanded) override;
  Outcome<Json> open(std::string itemId) override;
  Outcome<Json> assistant() override;
  Outcome<Json> ask(ChatRequest request) override;
  Outcome<Json> context(ContextChoices choices) override;

  // The content flag of the stored snapshot; false when its lock is broken.
  bool content();

  // For tests: the states themselves, to break their locks.
  BreakableLock<NotchState>& state() { return state_; }
  BreakableLock<NotchChatState>& chat() { return chat_; }

 private:
  Done place(bool expanded);
  Done showMailWindow();
  bool panelExpanded();

  std::shared_ptr<NotchWindowHost> host_;
  MonotonicClock clock_;
  BreakableLock<NotchState> state_;
  BreakableLock<NotchChatState> chat_;
};

}  // namespace velmora::desktop::notch
