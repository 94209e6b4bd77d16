#pragma once
// Stores written before the moment and subject were compared kept, for each message, only a short
// hash of its raw Date, Subject and From text, and a `date` column that holds the Date where it
// was read and the arrival time where it was not. The raw text is not kept, so which of the two
// the column holds is unknown, and two different messages delivered in one second look alike.
// Where raw text built from the row's own fields (its moment written in the usual forms, its
// subject, its sender) has exactly that hash, the row is known to have carried that text.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::rawfields {

struct StoredFields {
  std::optional<std::int64_t> moment;  // the `date` column, seconds since the epoch
  std::string subject;                 // decoded
  std::string senderName, senderEmail;
};

// The hash those stores kept for raw header values (nothing for a missing field).
std::string keptHash(const std::optional<std::string>& date, const std::optional<std::string>& subject,
                     const std::optional<std::string>& from);

// A header block holding the Date and Subject fields the row was shown to carry, when one of the
// usual ways of writing its fields gives `kept`; nothing when none does.
std::optional<std::string> provenHeaderBlock(const std::string& kept, const StoredFields& row);

}  // namespace velmora::rawfields
