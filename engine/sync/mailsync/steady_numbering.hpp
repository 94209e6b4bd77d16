#pragma once
// Servers that keep a folder's UID numbering only once some client has opened it read-write.
// Until then they number the folder anew at every look (STATUS, EXAMINE), and every message
// stored from it would seem gone and be fetched again at every pass. Such a folder is opened
// read-write once, with nothing changed in it, before its new numbering is believed.
#include <cstdint>
#include <string>

#include "sync/imap/client.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {

// EXAMINEs `path`. When the numbering it reports is not the one the pass just saw in the
// folder's status (`justSeen`, 0 when unknown) or the one stored from the last pass, and the job
// has not opened the folder read-write yet, the folder is SELECTed once and EXAMINEd again: what
// that second look reports is the server's lasting numbering. A refused SELECT is only logged.
Result<imap::SelectData> examineSteadily(SyncContext& ctx, const std::string& path, std::uint32_t justSeen);

}  // namespace velmora::mailsync
