#include "sync/mailsync/copy_take_back.hpp"

#include "sync/imap/errors.hpp"
#include "sync/imap/uid_set.hpp"
#include "sync/mailsync/fetched_fields.hpp"

namespace velmora::mailsync {

Result<std::set<std::uint32_t>> standingUids(imap::Link& link, const std::vector<std::uint32_t>& uids) {
  std::set<std::uint32_t> out;
  if (uids.empty()) return out;
  link.alive();
  auto held = link.client().uidFetch(imap::formatUidSet(uids), "(UID FLAGS)");
  if (!held) return fail(held.error());
  // uidFetch keeps only answers for the UIDs asked about: a FETCH the server sends unasked
  // (another client's flag change) never counts. A UID the server did not report is gone.
  for (const auto& f : *held)
    if (f.uid && f.flags && !hasFlag(*f.flags, "\\Deleted")) out.insert(*f.uid);
  return out;
}

Status takeBack(imap::Link& link, const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return {};
  imap::Client& client = link.client();
  std::string set = imap::formatUidSet(uids);
  link.alive();
  Status removed = client.uidStore(set, "+FLAGS.SILENT", {"\\Deleted"});
  if (removed) {
    link.alive();
    removed = client.uidExpunge(set);
  }
  if (removed || !imap::isRefusal(removed.error())) return removed;
  link.alive();
  if (auto kept = client.uidStore(set, "-FLAGS.SILENT", {"\\Deleted"}); !kept && !imap::isRefusal(kept.error()))
    return kept;
  return removed;
}

}  // namespace velmora::mailsync
