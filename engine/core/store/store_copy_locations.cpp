// Copies the server made of stored messages (a COPY answered with COPYUID): recorded at once, so
// the conversation shows in its new folder before the next pass looks there.
#include <set>

#include "core/store/mail_threads.hpp"
#include "core/store/store.hpp"

namespace velmora {

Status Store::copyLocations(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids,
                            const std::string& targetMailbox, const std::vector<std::uint32_t>& destUids) {
  // Both lists come from one server answer; a mismatch means the answer cannot be trusted.
  if (sourceUids.size() != destUids.size()) return fail(invalidRequest("copied and new UID lists differ in length"));
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  std::set<std::string> threads;
  for (std::size_t i = 0; i < sourceUids.size(); ++i) {
    // The copy inherits its source's message and flags; a source this store does not know, or
    // a copy it already has, inserts nothing.
    auto inserted = mailsql::eachRow(
        db.query("INSERT OR IGNORE INTO message_locations(mailbox_id,uid,message_id,seen,flagged) "
                 "SELECT ?,?,message_id,seen,flagged FROM message_locations WHERE mailbox_id=? AND uid=? "
                 "RETURNING (SELECT thread_id FROM messages WHERE id=message_id)",
                 targetMailbox, static_cast<std::int64_t>(destUids[i]), sourceMailbox,
                 static_cast<std::int64_t>(sourceUids[i])),
        [&](sql::Stmt& row) { threads.insert(row.text(0)); });
    if (!inserted) return inserted;
  }
  for (const auto& id : threads)
    if (auto ok = syncThread(*tx, id); !ok) return ok;
  return tx->commit();
}

}  // namespace velmora
