#pragma once
// Collects the answer of one UID FETCH into memory under three limits (bytes per message,
// bytes in all, number of messages). Passing a limit closes the connection and fails with
// limitExceeded: reading on would mean holding whatever a hostile server chooses to send.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "sync/imap/client.hpp"

namespace velmora::imap {

struct FetchLimits {
  size_t perMessage = 0;
  size_t total = 0;
  size_t messages = 0;
};

struct CollectedMessage {
  uint32_t seq = 0;
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string internalDate;
  uint64_t rfc822Size = 0;
  uint64_t modseq = 0;
  std::vector<BodySection> sections;
};

struct FetchOutcome {
  std::vector<CollectedMessage> messages;  // in answer order
  Status status;  // the command's result: a refusal keeps the messages collected before it
};

// Header fetch: flags, size and the Message-ID header of each message.
inline constexpr std::string_view kHeaderFetchItems = "(FLAGS RFC822.SIZE UID BODY.PEEK[HEADER.FIELDS (Message-ID)])";
inline constexpr FetchLimits kHeaderFetchLimits{131072, 33554432, 200};
// Body fetch: the first 32 MiB and one byte of each message, so that a message over 32 MiB
// arrives one byte too long and the message reader refuses it alone. The per-message limit
// is what the request can bring; a limit one byte lower would close the connection on every
// pass for the same message.
inline constexpr std::string_view kBodyFetchItems = "(FLAGS INTERNALDATE UID BODY.PEEK[]<0.33554433>)";
inline constexpr FetchLimits kBodyFetchLimits{33554433, 67108864, 50};

// Runs UID FETCH `uids` `items` and collects it. Only FETCH responses for requested UIDs are
// collected; the first response for a UID counts towards the message limit and later ones for
// the same UID share its budget. FETCH data for other messages goes to the unsolicited handler.
FetchOutcome boundedFetch(Client& client, std::string_view uids, std::string_view items, const FetchLimits& limits);

}  // namespace velmora::imap
