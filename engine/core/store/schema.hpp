#pragma once
// The schema of the mail database as an ordered list of migrations. Migration k (1-based) brings
// the file from user_version k-1 to k. Entries are only ever appended.
#include <span>
#include <string_view>

namespace velmora::schema {

std::span<const std::string_view> migrations();

// The text of the last migration: on its own it changes nothing, and it tells the migrator to
// rebuild the attachment names in the search rows first.
inline constexpr std::string_view kRebuildAttachmentNames = "-- rebuild attachment filenames in bounded batches";

// A migration that on its own changes nothing, and tells the migrator to join again, inside the
// migration's transaction, the copies of one message that were stored as different messages
// (mailidentity::rejoinSplitCopies).
inline constexpr std::string_view kRejoinSplitCopies = "-- join the copies of one message stored apart";

// A migration that on its own changes nothing, and tells the migrator to give back, inside the
// migration's transaction, their own entries to messages an earlier engine stored as one
// (mailidentity::releaseFoldedPlaces), then to join again the copies that agree by today's rule.
inline constexpr std::string_view kReleaseFoldedMessages = "-- give different messages stored as one their own rows";

}  // namespace velmora::schema
