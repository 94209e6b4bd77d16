#pragma once
// The engine's one database: an encrypted SQLite file with one writer connection and one
// read-only connection, each used by one caller at a time. Methods of the store are grouped by
// area below; each area lives in its own store_<area>.cpp.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/followup_records.hpp"
#include "core/store/mail_queries.hpp"  // the records and queries of the account, folder and reading methods
#include "core/store/sync_write_records.hpp"
#include "core/store/proposal_records.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

class Store;

struct VisibleUnread {
  std::vector<Thread> threads;
  std::int64_t total = 0;
};

// Exclusive use of one of the store's connections for as long as the handle lives.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  sql::Db& db() { return *db_; }
  sql::Db* operator->() { return db_; }

 private:
  friend class Store;
  friend class Tx;
  Conn(std::unique_lock<std::mutex> lock, sql::Db* db, std::atomic<std::thread::id>* owner);
  std::unique_lock<std::mutex> lock_;
  sql::Db* db_ = nullptr;
  std::atomic<std::thread::id>* owner_ = nullptr;
};

// A transaction that holds its connection until it ends and rolls back unless committed.
// Methods that must run inside the writer's transaction take a `Tx&`, so they can never wait for
// the writer that their caller already holds.
class Tx {
 public:
  Tx(Tx&& o) noexcept : conn_(std::move(o.conn_)), done_(std::exchange(o.done_, true)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  sql::Db& db() { return conn_.db(); }
  sql::Db* operator->() { return &conn_.db(); }

  // The connection's query calls, so a `Result<Tx>` reads as `tx->run(...)`.
  Status exec(std::string_view sql) { return db().exec(sql); }
  Result<sql::Stmt> prepare(std::string_view sql) { return db().prepare(sql); }
  template <class... A>
  Result<sql::Stmt> query(std::string_view sql, const A&... args) {
    return db().query(sql, args...);
  }
  template <class... A>
  Result<int> run(std::string_view sql, const A&... args) {
    return db().run(sql, args...);
  }
  template <class T, class... A>
  Result<T> one(std::string_view sql, const A&... args) {
    return db().template one<T>(sql, args...);
  }
  template <class T, class... A>
  Result<std::optional<T>> maybe(std::string_view sql, const A&... args) {
    return db().template maybe<T>(sql, args...);
  }
  std::int64_t lastInsertRowid() { return db().lastInsertRowid(); }
  int changes() { return db().changes(); }
  // A failed commit is returned as it is; the transaction then still rolls back at the end.
  Status commit();
  // Ends the transaction now, undoing everything in it.
  void rollback();

 private:
  friend class Store;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Conn conn_;
  bool done_ = false;
};

// Derives the attachment cache key from the database key (the keys module's attachmentKey).
using FileKeyFn = std::function<std::vector<unsigned char>(std::span<const unsigned char>)>;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- connections and transactions ----

  // The writer: every write and every read except the thread detail and inline images.
  // Waits for the connection; fatal when the calling thread already holds it (a certain deadlock).
  Conn writer();
  // The read-only connection. It cannot reach the full-text table.
  Conn reader();
  // BEGIN IMMEDIATE on the writer.
  Result<Tx> begin();
  // A read transaction on the reader: everything read in it comes from one committed state.
  Result<Tx> beginRead();
  // Closes both connections; the store is unusable afterwards.
  void close();
  // Gives back the memory the connections hold for speed (their page caches and kept compiled
  // statements) and the free memory the allocator keeps; waits for each connection in turn.
  void ReleaseMemory();
  // Called after each list, search and conversation read, which can fill the caches with tens
  // of megabytes; set once by the composition root, before anything is served.
  std::function<void()> afterLargeRead;
  // Copies what the write-ahead log holds into the database file, as far as no reader still needs
  // it; `emptyLog` also waits for readers and truncates the log file (for a clean stop).
  Status CheckpointLog(bool emptyLog = false);

  // Serialises proposal writes (taken after the proposal interface's own lock).
  std::mutex proposalMu;

  // The attachment cache directory ("attachments" beside the database) and its key.
  const std::filesystem::path& files() const { return files_; }
  const std::vector<unsigned char>& fileKey() const { return fileKey_; }

  // ---- schema ----

  // Applies the migrations after the stored version up to `version`. A migration that fails
  // leaves the file as it was and is told in a sentence with a remedy.
  Status migrateTo(int version);
  // The same with a given migration list; the store uses its own schema's list.
  Status migrateWith(std::span<const std::string_view> migrations, int version);
  // Rebuilds the attachment names in the search rows of threads with attachments, 16 threads
  // per statement. Run only by migrateTo.
  Status migrateAttachmentNames();

  // ---- accounts and mailboxes (store_accounts.cpp) ----
  // ---- message import and threading (store_import.cpp) ----
  // Stores one fetched message (once per Message-ID) with its server copy and joins it to its
  // thread. Attachment contents are cached first.
  Result<importedMessage> addMessage(incomingMessage msg);
  // The same for a batch in one transaction; thread rows are rebuilt once per batch. Results
  // name the thread each message ended in after any merges within the batch. With
  // SearchRows::later the touched threads' list rows are written and their search rows are only
  // marked stale: a large import that adds to a conversation in many batches then writes its
  // search row once, through WriteStaleSearchRows.
  enum class SearchRows { now, later };
  Result<std::vector<importedMessage>> addMessages(std::vector<incomingMessage> batch,
                                                   SearchRows search = SearchRows::now);
  // Writes the search rows that imports left stale, a few threads per transaction. Every full-text
  // search runs it first, so a search always answers from rows that hold every stored message.
  Status WriteStaleSearchRows();
  // Records a further server copy of a stored message; false when the message is not stored.
  Result<bool> AddLocation(const std::string& accountId, const std::string& mailboxId, std::uint32_t uid,
                           const std::string& headerMessageId, bool seen, bool flagged);
  // The same for several copies in one folder, in one transaction: whether each was known.
  Result<std::vector<bool>> AddLocations(const std::string& accountId, const std::string& mailboxId,
                                         const std::vector<LocationToAdd>& copies);
  // Chooses (merging where needed) or creates the thread of a new message; the ids of threads
  // merged away are appended to `absorbed`.
  Result<std::string> joinThread(Tx& tx, const std::string& messageId, const incomingMessage& in,
                                 std::vector<std::string>* absorbed = nullptr);
  Status mergeThreads(Tx& tx, const std::string& target, const std::vector<std::string>& absorbed);
  // Rebuilds the thread's summary row and full-text row from its messages (store_thread_summary.cpp).
  Status refreshThread(Tx& tx, const std::string& threadId);
  // ---- reading mail (store_threads.cpp) ----
  // ---- local changes and the change queue (store_changes.cpp) ----
  // Absent values leave the flag unchanged; not found for an unknown thread.
  Status SetFlags(const std::string& threadId, std::optional<bool> unread, std::optional<bool> starred);
  // destination: "archive", "trash" or "inbox".
  Status Move(const std::string& threadId, const std::string& destination);
  // Marks every thread of a mailbox view read (store_mark_all_read.cpp).
  Status MarkAllRead(const std::string& account, const std::string& key);
  Status queueChange(Tx& tx, const std::string& threadId, std::string_view kind, std::string_view value);
  Result<std::vector<Change>> PendingChanges(const std::string& accountId);
  // The ids of the account's queued changes, without reading the changes.
  Result<std::set<std::int64_t>> QueuedChangeIds(const std::string& accountId);
  Result<std::vector<Target>> ChangeTargets(const Change& change);
  // The targets of each change, in the changes' order, looked up in one statement; the changes
  // are of one kind, value and account.
  Result<std::vector<std::vector<Target>>> ChangeTargets(const std::vector<Change>& changes);
  // True when a message the change concerns (for a move, any of the thread's messages) has no
  // copy in a server folder the store knows of: it is not on the server yet, or its copy was
  // moved elsewhere and the next pass has yet to find it.
  Result<bool> ChangeHasUnplacedMail(const Change& change);
  // The positions of the changes that have such mail, looked up in one statement.
  Result<std::set<std::size_t>> ChangesWithUnplacedMail(const std::vector<Change>& changes);
  Status FinishChange(std::int64_t changeId);
  // Finishes several changes in one transaction; ids no longer queued are passed over.
  Status FinishChanges(const std::vector<std::int64_t>& changeIds);
  // True when this failure dropped the change.
  Result<bool> FailChange(std::int64_t changeId);
  // Gives a change up at once, for a refusal no retry can change; its thread shows the server's
  // state again. A change no longer queued gives the no-rows error.
  Status DropChange(std::int64_t changeId);
  // The thread's subject and where it is listed now; the no-rows error when it is gone.
  Result<ListedThread> ListedThreadOf(const std::string& threadId);
  // ---- moves whose outcome is not known (store_unconfirmed_moves.cpp) ----
  // Written before moves of these threads are sent; gives the records' ids.
  Result<std::vector<std::int64_t>> RecordUnconfirmedMoves(const std::string& accountId,
                                                           const std::vector<std::string>& threadIds);
  // The server answered the moves (done or refused): their records go.
  Status ConfirmMoves(const std::vector<std::int64_t>& recordIds);
  // The account's threads with a move whose answer never arrived.
  Result<std::set<std::string>> UnconfirmedMoveThreads(const std::string& accountId);
  // The account's newest record (0 for none): a folder pass that starts after it has read the
  // server as it is since, and forgets the records up to it when it ends.
  Result<std::int64_t> NewestUnconfirmedMove(const std::string& accountId);
  Status ForgetUnconfirmedMoves(const std::string& accountId, std::int64_t upTo);
  // ---- copies this engine made on the server (store_copies_made.cpp) ----
  // Each copy the server made of an original at the engine's COPY or MOVE, by the UIDs and
  // UIDVALIDITYs the server gave (originals paired in order with their copies).
  Status RecordCopiesMade(const CopiesMade& made);
  // The recorded copies in `copyMailbox` of these originals of `sourceMailbox`.
  Result<std::vector<CopyMade>> CopiesMadeOf(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids,
                                             const std::string& copyMailbox);
  // The account's copies whose originals were being removed when the engine last stopped.
  Result<std::vector<CopyMade>> CopiesWithOriginalsBeingRemoved(const std::string& accountId);
  // Notes that the originals are about to be marked \Deleted and expunged (or, given false, that
  // they stay after all).
  Status MarkOriginalsBeingRemoved(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids,
                                   bool removing = true);
  // Forgets the records of these copies (taken back, or no longer on the server).
  Status ForgetCopiesMade(const std::string& copyMailbox, const std::vector<std::uint32_t>& copyUids);
  // Forgets the records of copies of these originals (expunged, so nothing is left to prove).
  Status ForgetCopiesOfOriginals(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids);
  // ---- server locations (store_locations.cpp) ----
  // Derives unread, starred and listings from the server copies, unless a change is pending.
  Status syncThread(Tx& tx, const std::string& threadId);
  // uid -> (seen, flagged)
  Status SetLocationFlags(const std::string& mailboxId, const std::map<std::uint32_t, std::pair<bool, bool>>& flags);
  Status RemoveLocations(const std::string& mailboxId, const std::vector<std::uint32_t>& uids);
  Status MoveLocations(const std::string& fromMailbox, const std::vector<std::uint32_t>& uids,
                       const std::string& toMailbox, const std::vector<std::uint32_t>& newUids);
  // Records copies the server made (source UIDs paired in order with the copies' UIDs); pairs
  // whose source is unknown or whose copy is already known are passed over.
  Status copyLocations(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids,
                       const std::string& targetMailbox, const std::vector<std::uint32_t>& destUids);
  // Deletes the account's messages that lost their last server copy since the last prune, with
  // their emptied threads. PruneAll looks at every message of the account instead: the notes of
  // lost copies live in memory, so a crash can forget some, and an occasional full prune catches
  // what they missed.
  Status Prune(const std::string& accountId);
  Status PruneAll(const std::string& accountId);
  Status MarkLocations(const std::string& mailboxId, const std::vector<std::uint32_t>& uids, const std::string& kind,
                       bool value);
  // server path -> mailbox id
  Result<std::map<std::string, std::string>> ServerMailboxes(const std::string& accountId);
  Status DeleteMailbox(const std::string& mailboxId);
  // Makes the folder's stored child folders top-level, so that deleting it leaves them.
  Status DetachChildFolders(const std::string& mailboxId);
  // (status text, modseq); empty and 0 when unknown.
  std::pair<std::string, std::uint64_t> MailboxStatus(const std::string& mailboxId);
  Status SetMailboxStatus(const std::string& mailboxId, const std::string& status, std::uint64_t modseq);
  Result<ServerCopy> Copy(const std::string& messageId, const std::string& role);
  // Forgets a message that has no server copy (a draft kept only here), with every row of it.
  Status DeleteMessage(const std::string& messageId);
  // Forgets the one server copy at (mailbox, uid), once the server no longer holds it: the
  // message goes only when no other copy of it is left. The same message elsewhere (another
  // folder's copy, or a look-alike the store shows as one with it) stays listed and searchable.
  Status ForgetCopy(const std::string& mailboxId, std::uint32_t uid);
  Result<bool> Located(const std::string& messageId);
  // ---- messages the sync engine skips (store_sync_state.cpp) ----
  // Remembers that the message at (mailbox, UIDVALIDITY, uid) is not to be fetched again.
  Status SkipMessage(const std::string& mailboxId, std::uint32_t uidValidity, std::uint32_t uid,
                     const std::string& reason);
  // The skipped UIDs of the mailbox under its current UIDVALIDITY.
  Result<std::unordered_set<std::uint32_t>> SkippedUIDs(const std::string& mailboxId);
  Status ForgetSkipped(const std::string& mailboxId, const std::vector<std::uint32_t>& uids);

  // ---- attachment cache (store_attachments.cpp) ----
  // Caches the bytes sealed under their SHA-256 name and gives the name.
  Result<std::string> saveFile(std::string_view bytes);
  // Several at once, written in parallel, their names made durable together.
  Result<std::vector<std::string>> saveFiles(const std::vector<std::string_view>& contents);
  Result<std::string> File(std::string_view name);
  // Removes cache entries no message refers to (entries younger than a minute are kept).
  Status CleanFiles();
  Result<std::vector<Attachment>> attachments(const std::string& messageId);
  // Writes a plain copy of the attachment into `folder` under a safe, unused name.
  Result<std::string> SaveAttachment(const std::string& messageId, std::int64_t index, const std::string& folder);

  // ---- accounts and mailboxes (store_mail.cpp) ----
  Status CreateAccount(const Account& account, const ::velmora::AccountSettings& settings);
  Result<::velmora::AccountSettings> AccountSettings(const std::string& accountId);
  Status DeleteAccount(const std::string& accountId);
  Result<std::vector<std::string>> IMAPAccounts();
  Result<std::string> UpsertMailbox(const std::string& accountId, const std::string& path, const std::string& name,
                                    const std::optional<std::string>& role, const std::string& parentPath,
                                    std::uint32_t uidValidity);
  // A server folder that only holds other folders (\Noselect): a node of the folder tree without
  // mail. A stored folder that became one loses its mail. True when anything changed.
  Result<bool> UpsertContainer(const std::string& accountId, const std::string& path, const std::string& name,
                               const std::string& parentPath);
  Result<std::unordered_set<std::uint32_t>> KnownUIDs(const std::string& mailboxId);
  // uid -> (seen, flagged) as stored for the mailbox's server copies.
  Result<std::map<std::uint32_t, std::pair<bool, bool>>> LocationFlags(const std::string& mailboxId);

  // ---- reading mail (store_mail.cpp) ----
  Result<std::vector<Account>> Accounts();
  Result<std::vector<Mailbox>> Mailboxes();
  Result<mailread::ViewFilter> filter(const std::string& account, const std::string& key);
  // Thread summaries of a mailbox view, newest first, optionally narrowed by a search text.
  Result<std::vector<Thread>> Threads(const std::string& account, const std::string& key, const std::string& search);
  // The same list as JSON text, exactly as encoding `Threads` would give it, written row by row
  // without holding every summary in memory first.
  Result<json::Encoded> ThreadsJSON(const std::string& account, const std::string& key, const std::string& search);
  // The same text handed to `sink` in pieces as the rows are read (`mailread::writeThreadsJSON`);
  // with `limit`, only the list's first `limit` rows.
  Status WriteThreadsJSON(const std::string& account, const std::string& key, const std::string& search,
                          const mailread::TextSink& sink, std::optional<std::size_t> limit = std::nullopt);
  // The newest 9 unread threads of a mailbox view outside Trash, optionally narrowed by a search
  // text, and how many there are in all; both read in one transaction.
  Result<VisibleUnread> visibleUnread(const std::string& account, const std::string& key, const std::string& query);
  // The thread with its messages from the read-only connection; images inlined from `files` when asked.
  Result<Thread> threadWithImages(const std::string& threadId, bool inlineImages, const FileReader& files = {});
  // A message's stored HTML and attachment list (JSON text), from the read-only connection.
  Result<MessageImageSource> messageImageSource(const std::string& messageId);
  // Writes a whole thread with its messages in one transaction, keeping the thread's doc.
  Status PutThread(const Thread& thread);
  // Loads the demo mailbox into a store without accounts, in one transaction.
  Status Seed(std::chrono::system_clock::time_point now);

  // ---- tasks (store_tasks.cpp) ----
  // Every task, local and imported: "todo" before "done", then by due date (undated last), then
  // most recently changed first.
  Result<std::vector<Task>> Tasks();
  // Creates a local task (empty id) or changes the local task with that id, stamping it strictly
  // later than its stored stamp.
  Result<Task> saveTask(const std::string& id, const taskInput& input,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The same inside the caller's transaction.
  Result<Task> saveTask(Tx& tx, const std::string& id, const taskInput& input,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Deletes a local task; an imported task or an unknown id is not found.
  Status DeleteTask(const std::string& id);

  // ---- reply reminders (store_followups.cpp) ----
  // Every reminder, after marking those whose conversation got an answer as replied.
  Result<std::vector<FollowUp>> FollowUps(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Creates (empty id; an identical waiting reminder is given back instead) or changes a reminder.
  Result<FollowUp> SaveFollowUp(const std::string& id, const FollowUpInput& input,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Creates a reminder inside the caller's transaction, as SaveFollowUp does with an empty id.
  Result<FollowUp> newFollowUp(Tx& tx, const FollowUpInput& input,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Marks waiting, unannounced reminders due at or before `now` as announced and gives them;
  // each is given once per due time.
  Result<std::vector<FollowUp>> ClaimDueFollowUps(std::chrono::system_clock::time_point now);
  Status DeleteFollowUp(const std::string& id);

  // ---- proposal queue (store_proposals.cpp) ----
  // Checks of other subsystems that the queue applies; set once by the composition root.
  ProposalChecks proposalChecks;
  // Checks, de-duplicates (assistant task suggestions) and files a proposal, under proposalMu;
  // gives the new proposal or the existing one that stands for it.
  Result<Proposal> addProposal(proposalInput input,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The per-kind check of a proposal's payload.
  Status validateProposal(const proposalInput& input,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Every pending proposal and the 200 newest resolved ones, newest first.
  Result<std::vector<Proposal>> proposals();
  Result<Proposal> proposal(const std::string& id);
  // Resolves a pending proposal once; an unknown or resolved one is an invalid request.
  Status finishProposal(const std::string& id, std::string_view state, const json::Encoded& result,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The same inside the caller's transaction.
  Status finishProposal(Tx& tx, const std::string& id, std::string_view state, const json::Encoded& result,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Applies an approved change of a local task while it still carries the expected stamp: the
  // given fields, or for a completion the stored ones with status "done". Not found for a task
  // that is gone; the task-changed error when it moved on. Nothing is written on any error.
  Result<Task> applyTaskMutation(Tx& tx, const taskMutation& change, bool completion,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  Result<Task> applyTaskMutation(const taskMutation& change, bool completion,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Whether a local task of the thread with the same normalised title stands for the work; a
  // "done" task last changed before `date` (RFC 3339; empty or unparsable for none) does not.
  Result<bool> hasLocalTaskTitle(const std::string& threadId, const std::string& title, const std::string& date);
  // The local task with this id; the no-row error when there is none.
  Result<Task> localTask(const std::string& id);
  // The assistant's pending and approved proposals about a thread, newest first.
  Result<std::vector<Proposal>> relatedTaskProposals(const std::string& threadId);
  // The reminder input pinned to the user's latest sent message of its thread.
  Result<FollowUpInput> prepareFollowUpProposal(const FollowUpInput& input);

 private:
  friend Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string&, std::span<const unsigned char>,
                                                           FileKeyFn);
  Store() = default;
  static Conn take(std::mutex& mu, sql::Db& db, std::atomic<std::thread::id>& owner, const char* which);
  // Runs `read` on the writer, and on the reader in one read transaction when the writer fails.
  template <class Fn>
  auto writerElseReader(Fn&& read) -> decltype(read(nullptr));

  sql::Db db_;
  sql::Db reader_;
  // Rows the migrations let go of every place of: once the next pass has looked for them again,
  // one still without a place is pruned as any message that left the server.
  std::vector<std::string> released_;
  std::filesystem::path files_;
  std::vector<unsigned char> fileKey_;
  std::mutex writerMu_;
  std::mutex readerMu_;
  std::atomic<std::thread::id> writerOwner_{};
  std::atomic<std::thread::id> readerOwner_{};
};

inline constexpr int kSchemaVersion = 32;

// Opens (creating if needed) the encrypted database at `path` with the 64-byte key, checks its
// files, migrates it to the newest schema and opens the read-only connection.
Result<std::unique_ptr<Store>> OpenEncryptedStore(const std::string& path, std::span<const unsigned char> key,
                                                  FileKeyFn deriveFileKey = {});

// The JSON text of a record for a TEXT column (records define to_json); an empty list is "[]",
// never null.
template <class T>
std::string toJSON(const T& value) {
  return nlohmann::json(value).dump();
}

}  // namespace velmora
