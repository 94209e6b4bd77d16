// Filing a conversation into a named server folder: every message of the thread is copied
// (labelling) or moved there on a short connection of its own, under the account's mail-write lock.
#include "sync/syncer/syncer.hpp"

namespace velmora {

Status Syncer::fileThread(std::stop_token, const std::string&, const std::string&, const std::string&, bool) {
  return fail(problem("Filing conversations into folders is not available yet."));
}

}  // namespace velmora
