#pragma once
// Reply reminders: the reminder as the interface shows it, the input that creates or changes one,
// and the rules that pin a reminder to the user's latest sent message of a thread and recognise
// an answer to it. The assistant uses the same rules when it proposes reminders.
//
// Times of reminders are RFC 3339 in UTC with up to nine fraction digits (trailing zeros and a
// zero fraction left out), unlike the millisecond form used elsewhere in the store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/times.hpp"
#include "core/json/record.hpp"
#include "core/mime/address_attachment_records.hpp"

namespace velmora {

class Tx;

inline constexpr std::string_view kFollowUpWaiting = "waiting";
inline constexpr std::string_view kFollowUpReplied = "replied";
inline constexpr std::string_view kFollowUpDismissed = "dismissed";

struct FollowUp {
  std::string id, threadId, title, dueAt, baselineMessageId, baselineDate, state, notifiedAt, createdAt, updatedAt,
      repliedMessageId;
  void describe(json::Fields& f) {
    f("id", id)("threadId", threadId)("title", title)("dueAt", dueAt)("baselineMessageId", baselineMessageId)(
        "baselineDate", baselineDate)("state", state)("notifiedAt", notifiedAt)("createdAt", createdAt)(
        "updatedAt", updatedAt)("repliedMessageId", repliedMessageId, json::omitEmpty);
  }
  bool operator==(const FollowUp&) const = default;
};

struct FollowUpInput {
  std::string threadId, title, dueAt, baselineMessageId, baselineDate, state;
  void describe(json::Fields& f) {
    f("threadId", threadId)("title", title)("dueAt", dueAt)("baselineMessageId", baselineMessageId, json::omitEmpty)(
        "baselineDate", baselineDate, json::omitEmpty)("state", state, json::omitEmpty);
  }
};

// A message of a thread as reply detection sees it.
struct followUpMessage {
  std::string ID;
  Instant Date{};
  std::string From;  // normalised sender address
  std::vector<Address> To, Cc;
  bool Draft = false;  // lies in a mailbox whose role is "drafts"
};

// The text trimmed, parsed as one address, its address part lower-cased; empty when it does not
// parse as exactly one address.
std::string followUpEmail(std::string_view text);

// The normalised address of the thread's account and the thread's messages by date, then id.
// An unknown thread is not found; an account without a valid address is an invalid request.
// Messages whose date does not parse are left out; stored JSON that does not decode fails.
Result<std::pair<std::string, std::vector<followUpMessage>>> followUpMessages(Tx& tx, const std::string& threadId);

// The latest message the user sent (not a draft); on equal dates the larger id. None when the
// user has sent nothing in the thread.
std::optional<followUpMessage> latestFollowUpOutgoing(const std::string& own,
                                                      const std::vector<followUpMessage>& messages);

// The id of the earliest answer to the reminder's baseline (on equal dates the smaller id), or
// empty: a message from someone else, not a draft, dated strictly after the baseline, that names
// the user in To or Cc.
std::string followUpReply(const std::string& own, const std::vector<followUpMessage>& messages,
                          const FollowUp& reminder);

}  // namespace velmora
