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

// A migration that on its own changes nothing, and tells the migrator to take the subject of every
// stored fingerprint again by today's rule, then join the copies that agree (as for
// kRejoinSplitCopies): the engine that stored them took a bracket ending a subject for a list's
// tag, so a copy arriving now, whose subject keeps its bracket, would not be known.
inline constexpr std::string_view kRetakeSubjectTags = "-- take the tags of stored subjects again";

// Migration 30: a conversation's row names everyone on the message a reply answers (its last
// message that is not a draft, else its last), so that its menu offers Reply All by the reader's
// rule without the messages; rows stored before take theirs from their messages. The column
// itself is added by the migration step (kAddReplyPeopleColumn) before this runs, and before
// migrations 28 and 29, whose rejoined threads already write their rows with it.
inline constexpr std::string_view kAddReplyPeopleColumn =
    "ALTER TABLE threads ADD COLUMN reply_people TEXT NOT NULL DEFAULT '[]'";
inline constexpr std::string_view kFillReplyPeople = R"sql(
UPDATE threads SET reply_people = coalesce((
  SELECT (SELECT json_group_array(json(p.v)) FROM (
            SELECT r.sender AS v WHERE json_valid(r.sender) AND json_type(r.sender) = 'object'
            UNION ALL SELECT value FROM json_each(CASE WHEN json_valid(r.recipients) AND
                                                   json_type(r.recipients) = 'array' THEN r.recipients ELSE '[]' END)
            UNION ALL SELECT value FROM json_each(CASE WHEN json_valid(r.cc) AND
                                                   json_type(r.cc) = 'array' THEN r.cc ELSE '[]' END)) p)
  FROM messages r WHERE r.thread_id = threads.id
  ORDER BY EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id
                   WHERE l.message_id = r.id AND b.role = 'drafts'), r.date DESC, r.rowid DESC
  LIMIT 1), '[]');
)sql";

}  // namespace velmora::schema
