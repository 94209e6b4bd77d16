#pragma once
// Mail synchronisation of one account on one logged-in connection: the folder pass, the import
// of new messages with their new-mail notices, and the push of queued local changes. Everything
// here runs on the account's job task; the context says what that task owns and what it may call
// out to (the store, and the three callbacks that reach the rest of the engine).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/events/new_mail.hpp"
#include "core/store/account_mail_records.hpp"
#include "sync/imap/client.hpp"
#include "sync/imap/link.hpp"
#include "sync/mailsync/change_retry.hpp"
#include "sync/mailsync/idle_hearing.hpp"
#include "sync/mailsync/import_limits.hpp"
#include "sync/mailsync/server_judgement.hpp"

namespace velmora {

class Store;

namespace mailsync {

// A notice remembered from a folder other than the INBOX, and the pass that recorded it.
struct RecentMail {
  NewMail mail;
  std::uint64_t pass = 0;  // counted in passes that found new mail (JobMemory::mailPasses)
};

// A change the push gave up: the server refused it at every try, or can never carry it out.
struct RefusedChange {
  std::string message;       // what the account shows the user: the conversation, why, what to do
  std::int64_t changeId = 0;  // the newest change queued when it was given up; later ones are new actions
};

// What a job keeps from pass to pass and from session to session (owned by its task).
struct JobMemory {
  std::vector<NewMail> fresh;                  // notices of the current pass
  std::map<std::string, RecentMail> recent;    // "account/Message-ID" -> notice
  std::uint64_t pass = 0;                      // completed passes
  std::uint64_t mailPasses = 0;                // completed passes that found new mail somewhere
  // Messages whose fetch went over a safety limit together with others: they are fetched one at
  // a time from now on, so the one that overruns alone can be told apart and skipped.
  std::set<std::pair<std::string, std::uint32_t>> fetchAlone;  // (mailbox id, UID)
  // A queued change waits for the next folder pass to find where its mail went: the session
  // pushes again right after that pass instead of waiting for news.
  bool pushAfterPass = false;
  // Shown as the account's error after each pass until the user makes another change.
  std::optional<RefusedChange> refusedForGood;
  // When the changes the server refused, still queued, are sent again.
  ChangeRetry changeRetry;
  // Whether the server's IDLE tells of new mail soon enough to be trusted with the INBOX alone.
  IdleHearing idleHearing;
  // Folders held back, messages the server refused and their next attempts.
  ServerJudgement judgement;
  // Without CONDSTORE the folders beside the INBOX take turns at having their flags asked for:
  // the path of the last one asked; the next pass goes on after it.
  std::string flagsCheckedThrough;
  // Folders numbered anew even right after a read-write open (steady_numbering.hpp): the server
  // really renumbers them, and they are not opened read-write again.
  std::set<std::string> renumbersOpened;  // server paths
};

// The calls that leave the job's task. None is made with a lock of the syncer held.
struct SyncCallbacks {
  std::function<void()> onChange;
  std::function<void(const std::vector<NewMail>&)> onMail;  // may be empty
  // Applies a change to the job's shown progress and raises the progress signal.
  std::function<void(const std::function<void(SyncProgress&)>&)> update;
};

struct SyncContext {
  Store& store;
  std::string accountId;
  std::string me;  // the account's address in lower case: mail it sent is never announced
  imap::Client& client;
  imap::Link& link;
  std::stop_token cancelled;
  JobMemory& memory;
  SyncCallbacks callbacks;
  ImportLimits limits{};
  // The account's mail-write lock (held by every push) when other tasks push too; may be null.
  std::mutex* writes = nullptr;
};

// ---- one pass over every folder ----

struct PassResult {
  std::string inboxPath;    // empty when the account has no INBOX
  std::string inboxStatus;  // its status text as the pass read it (while it is held: as last looked at)
  std::map<std::string, Unrest> unsettled;  // by folder path
  std::set<std::string> held;               // folders the pass left alone, by path
};
// Lists the folders, reconciles the changed ones (all of them when `full`), imports their new
// messages, stores their status, delivers the pass's notices and removes what vanished.
Result<PassResult> syncFolders(SyncContext& ctx, bool full);

// "UIDVALIDITY/MESSAGES/UIDNEXT/UNSEEN/HIGHESTMODSEQ", 0 for what the server did not give.
std::string statusText(const imap::StatusData& status);

// ---- pushing queued local changes ----

// Sends the account's queued changes in queue order; the caller holds the account's mail-write
// lock. Refusals count an attempt against the change and the push goes on, and the changes
// refused are due again a little later (JobMemory::changeRetry); transient refusals, lost
// connections and store errors end it with the error.
Status flushLocked(SyncContext& ctx);

}  // namespace mailsync
}  // namespace velmora
