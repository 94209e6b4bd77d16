#include "core/store/message_identity.hpp"

namespace velmora::mailidentity {

Result<Identity> resolve(mailsql::Queries& db, const std::string& accountId, const std::string& headerId,
                         const std::string& fingerprint) {
  Identity plain{accountId + "/" + headerId, std::nullopt};
  auto st = db.query("SELECT thread_id, fingerprint FROM messages WHERE id = ?", plain.id);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) {
    (void)(*st)->reset();
    return fail(row.error());
  }
  if (!*row) {
    (void)(*st)->reset();
    return plain;
  }
  std::string thread = (*st)->text(0), stored = (*st)->text(1);
  (void)(*st)->reset();
  if (fingerprint.empty() || stored.empty() || stored == fingerprint) {
    plain.threadId = std::move(thread);
    return plain;
  }
  Identity other{plain.id + "~" + fingerprint, std::nullopt};
  auto known = db.maybe<std::string>("SELECT thread_id FROM messages WHERE id = ?", other.id);
  if (!known) return fail(known.error());
  other.threadId = std::move(*known);
  return other;
}

}  // namespace velmora::mailidentity
