#pragma once
// Servers that keep a folder's UID numbering only once some client has opened it read-write.
// Until then they number the folder anew at every look (STATUS, EXAMINE), and every message
// stored from it would seem gone and be fetched again at every pass. Such a folder is opened
// read-write, with nothing changed in it, before its new numbering is believed.
#include <cstdint>
#include <string>

#include "sync/imap/client.hpp"
#include "sync/mailsync/sync_context.hpp"

namespace velmora::mailsync {

// EXAMINEs `path`. When the numbering it reports is not the one the pass just saw in the
// folder's status (`justSeen`, 0 when unknown) or the one stored from the last pass, the folder
// is SELECTed and EXAMINEd again: what that second look reports is the server's lasting
// numbering, and `settled` says the read-write open held it. Such servers number a folder anew
// again once new mail came in while nobody had it open read-write, so the folder is opened again
// each time, unless an open did not hold its numbering once: that server renumbers at every
// look. A refused SELECT is only logged.
Result<imap::SelectData> examineSteadily(SyncContext& ctx, const std::string& path, std::uint32_t justSeen,
                                         bool& settled);

}  // namespace velmora::mailsync
