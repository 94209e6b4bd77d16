// Gives back their own entries to messages an earlier engine folded into another one's.
#include <map>
#include <set>

#include "core/store/mail_threads.hpp"
#include "core/store/message_identity.hpp"

namespace velmora::mailidentity {

using mailsql::eachRow;

Result<std::vector<std::string>> releaseFoldedPlaces(mailsql::Queries& db) {
  std::map<std::string, std::set<std::string>> doubled;  // message id: the folders it is held twice in
  auto s = eachRow(db.query("SELECT message_id, mailbox_id FROM message_locations GROUP BY message_id, mailbox_id "
                            "HAVING count(*) > 1"),
                   [&](sql::Stmt& row) { doubled[row.text(0)].insert(row.text(1)); });
  if (!s) return fail(s.error());
  std::set<std::string> folders, threads;
  std::vector<std::string> released;
  for (const auto& [message, boxes] : doubled) {
    for (const auto& box : boxes) {
      if (auto r = db.run("DELETE FROM message_locations WHERE message_id = ? AND mailbox_id = ?", message, box); !r)
        return fail(r.error());
      folders.insert(box);
    }
    auto thread = db.one<std::string>("SELECT thread_id FROM messages WHERE id = ?", message);
    if (!thread) return fail(thread.error());
    threads.insert(*thread);
    released.push_back(message);
  }
  // A folder whose status is unknown is read whole on the next pass: the places let go are new
  // to the store again.
  for (const auto& box : folders)
    if (auto r = db.run("UPDATE mailboxes SET status = '' WHERE id = ?", box); !r) return fail(r.error());
  for (const auto& thread : threads)
    if (auto ok = mailthreads::sync(db, thread); !ok) return fail(ok.error());
  return released;
}

}  // namespace velmora::mailidentity
