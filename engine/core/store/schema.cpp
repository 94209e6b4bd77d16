#include "core/store/schema.hpp"

#include <array>

namespace velmora::schema {
namespace {

constexpr std::string_view k1 = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  provider TEXT NOT NULL,
  color TEXT NOT NULL,
  position INTEGER NOT NULL
);
CREATE TABLE mailboxes (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT,
  parent_id TEXT REFERENCES mailboxes(id) ON DELETE CASCADE,
  position INTEGER NOT NULL
);
CREATE TABLE threads (
  doc INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  subject TEXT NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL,
  participants TEXT NOT NULL,
  last_date TEXT NOT NULL,
  has_attachments INTEGER NOT NULL
);
CREATE INDEX threads_last_date ON threads(last_date);
CREATE TABLE thread_mailboxes (
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  PRIMARY KEY (thread_id, mailbox_id)
);
CREATE INDEX thread_mailboxes_mailbox ON thread_mailboxes(mailbox_id);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  cc TEXT NOT NULL,
  date TEXT NOT NULL,
  body TEXT NOT NULL,
  attachments TEXT NOT NULL
);
CREATE INDEX messages_thread ON messages(thread_id, date);
CREATE VIRTUAL TABLE search USING fts5(subject, people, body);
CREATE TRIGGER threads_search_cleanup AFTER DELETE ON threads BEGIN
  DELETE FROM search WHERE rowid = old.doc;
END;
)sql";

constexpr std::string_view k2 = R"sql(
ALTER TABLE accounts ADD COLUMN username TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN imap TEXT NOT NULL DEFAULT '{}';
ALTER TABLE accounts ADD COLUMN smtp TEXT NOT NULL DEFAULT '{}';
ALTER TABLE mailboxes ADD COLUMN path TEXT;
ALTER TABLE mailboxes ADD COLUMN uid_validity INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN header_id TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN subject TEXT NOT NULL DEFAULT '';
CREATE TABLE message_locations (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (mailbox_id, uid)
);
)sql";

constexpr std::string_view k3 = R"sql(
CREATE INDEX message_locations_message ON message_locations(message_id);
)sql";

constexpr std::string_view k4 = R"sql(
ALTER TABLE message_locations ADD COLUMN seen INTEGER NOT NULL DEFAULT 1;
ALTER TABLE message_locations ADD COLUMN flagged INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mailboxes ADD COLUMN status TEXT NOT NULL DEFAULT '';
CREATE TABLE pending_changes (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX pending_changes_thread ON pending_changes(thread_id);
)sql";

constexpr std::string_view k5 = R"sql(
ALTER TABLE mailboxes ADD COLUMN modseq INTEGER NOT NULL DEFAULT 0;
)sql";

// Synchronised mail is imported again so that it gains HTML, attachment contents and references.
constexpr std::string_view k6 = R"sql(
ALTER TABLE messages ADD COLUMN html TEXT NOT NULL DEFAULT '';
CREATE TABLE message_refs (
  ref TEXT NOT NULL,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (ref, message_id)
);
CREATE INDEX message_refs_message ON message_refs(message_id);
DELETE FROM pending_changes;
DELETE FROM threads WHERE account_id IN (SELECT id FROM accounts WHERE provider = 'imap');
UPDATE mailboxes SET status = '', modseq = 0 WHERE path IS NOT NULL;
)sql";

constexpr std::string_view k7 = R"sql(
ALTER TABLE accounts ADD COLUMN auth_type TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view k8 = R"sql(
CREATE TABLE safety (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  writes_enabled INTEGER NOT NULL DEFAULT 0
);
INSERT INTO safety (id, writes_enabled) VALUES (1, 0);
)sql";

constexpr std::string_view k9 = R"sql(
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'todo',
  due_date TEXT NOT NULL DEFAULT '',
  thread_id TEXT REFERENCES threads(id) ON DELETE SET NULL,
  source TEXT NOT NULL DEFAULT 'local',
  remote_url TEXT NOT NULL DEFAULT '',
  remote_state TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k10 = R"sql(
DROP TABLE IF EXISTS safety;
)sql";

constexpr std::string_view k11 = R"sql(
CREATE TABLE assistant_proposals (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  account_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  result TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  resolved_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX assistant_proposals_created ON assistant_proposals(created_at DESC);
)sql";

constexpr std::string_view k12 = R"sql(
CREATE TABLE mcp_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  remote_enabled INTEGER NOT NULL DEFAULT 0
);
INSERT INTO mcp_settings (id, enabled, remote_enabled) VALUES (1, 0, 0);
)sql";

constexpr std::string_view k13 = R"sql(
CREATE TABLE ai_task_recommendation_runs (
  fingerprint TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE INDEX ai_task_recommendation_runs_created ON ai_task_recommendation_runs(created_at);
CREATE INDEX ai_task_recommendation_runs_account ON ai_task_recommendation_runs(account_id);
)sql";

// The work identity holds only among live proposals: pending ones, and approved tasks. The
// parentheses keep proposals without a dedup key out of it entirely.
constexpr std::string_view k14 = R"sql(
ALTER TABLE assistant_proposals ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE assistant_proposals ADD COLUMN evidence TEXT NOT NULL DEFAULT '';
ALTER TABLE assistant_proposals ADD COLUMN deferred_until TEXT NOT NULL DEFAULT '';
ALTER TABLE assistant_proposals ADD COLUMN dedup_key TEXT NOT NULL DEFAULT '';
ALTER TABLE assistant_proposals ADD COLUMN check_fingerprint TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX assistant_proposals_work_identity ON assistant_proposals(dedup_key)
  WHERE dedup_key <> '' AND (state = 'pending' OR (kind = 'task' AND state = 'approved'));
CREATE TABLE ai_task_checks (
  fingerprint TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  checked_at TEXT NOT NULL,
  proposal_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX ai_task_checks_thread ON ai_task_checks(thread_id, checked_at DESC);
CREATE INDEX IF NOT EXISTS tasks_thread ON tasks(thread_id);
)sql";

constexpr std::string_view k15 = R"sql(
CREATE TABLE followups (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  due_at TEXT NOT NULL,
  baseline_message_id TEXT NOT NULL,
  baseline_date TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting',
  notified_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  replied_message_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX followups_due ON followups(state, due_at);
CREATE INDEX followups_thread ON followups(thread_id);
)sql";

constexpr std::string_view k16 = R"sql(
ALTER TABLE mcp_settings ADD COLUMN write_enabled INTEGER NOT NULL DEFAULT 0;
CREATE TABLE mcp_write_requests (
  request_id TEXT PRIMARY KEY,
  tool TEXT NOT NULL,
  argument_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k17 = R"sql(
CREATE TABLE IF NOT EXISTS ai_action_requests (
  request_id TEXT PRIMARY KEY,
  argument_hash TEXT NOT NULL,
  response TEXT NOT NULL DEFAULT '',
  account_ids TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS ai_action_confirmations (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  result TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE
);
CREATE TRIGGER IF NOT EXISTS ai_action_account_cleanup AFTER DELETE ON accounts BEGIN
  DELETE FROM ai_action_requests
   WHERE EXISTS (SELECT 1 FROM json_each(ai_action_requests.account_ids) WHERE json_each.value = old.id);
END;
)sql";

// Messages the sync engine will not fetch again in a folder (too large, refused by the server or
// unreadable), so that one bad message neither stops the account nor is downloaded on every pass;
// and, per queued change, the newest message row when it was queued, so that mail arriving later
// is not swept up by it.
constexpr std::string_view k19 = R"sql(
CREATE TABLE skipped_messages (
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (mailbox_id, uid)
);
ALTER TABLE pending_changes ADD COLUMN upto INTEGER NOT NULL DEFAULT 0;
)sql";

// Each thread carries the JSON list of the folders that list it, kept by the listing's own
// triggers whatever writes it (import, moves, prune, cascades), so that a thread list reads one
// row per thread in date order instead of gathering the listings row by row. The list is built
// exactly as a lookup of the listings would build it: through their primary key, in folder-id
// order.
constexpr std::string_view k20 = R"sql(
ALTER TABLE threads ADD COLUMN mailbox_ids TEXT NOT NULL DEFAULT '[]';
UPDATE threads SET mailbox_ids =
  (SELECT json_group_array(mailbox_id) FROM thread_mailboxes WHERE thread_id = threads.id);
CREATE TRIGGER thread_mailboxes_listed AFTER INSERT ON thread_mailboxes BEGIN
  UPDATE threads SET mailbox_ids =
    (SELECT json_group_array(mailbox_id) FROM thread_mailboxes WHERE thread_id = new.thread_id)
   WHERE id = new.thread_id;
END;
CREATE TRIGGER thread_mailboxes_unlisted AFTER DELETE ON thread_mailboxes BEGIN
  UPDATE threads SET mailbox_ids =
    (SELECT json_group_array(mailbox_id) FROM thread_mailboxes WHERE thread_id = old.thread_id)
   WHERE id = old.thread_id;
END;
CREATE TRIGGER thread_mailboxes_relisted AFTER UPDATE ON thread_mailboxes BEGIN
  UPDATE threads SET mailbox_ids =
    (SELECT json_group_array(mailbox_id) FROM thread_mailboxes WHERE thread_id = threads.id)
   WHERE id IN (old.thread_id, new.thread_id);
END;
)sql";

// Threads whose full-text row is behind their messages: a large import keeps the list rows
// current and writes each touched thread's search row once, after the pass or before the next
// search, instead of rewriting the conversation's whole text for every batch that adds to it.
constexpr std::string_view k21 = R"sql(
CREATE TABLE search_stale (doc INTEGER PRIMARY KEY);
CREATE TRIGGER threads_search_stale_cleanup AFTER DELETE ON threads BEGIN
  DELETE FROM search_stale WHERE doc = old.doc;
END;
)sql";

// For a short while this built a partial index of messages by thread, date and subject, so that
// a conversation's earliest subject could be read without the rows. Keeping that index up to date
// for every stored message wrote more pages during a large import than the one row read per
// conversation it spared, so it does nothing now: a database upgraded past it never builds the
// index only to drop it.
constexpr std::string_view k22 = "-- no change\n";

// Drops the index of migration 22 where that migration still built it.
constexpr std::string_view k23 = R"sql(
DROP INDEX IF EXISTS messages_thread_subject;
)sql";

// A queued change's id is never given out again, not even after the change is finished or
// replaced: the push finishes changes by id while the user may be queueing new ones, and a new
// change that took over a finished one's id would be removed unsent. The table is rebuilt with its
// queued changes kept as they were, ids included.
constexpr std::string_view k24 = R"sql(
CREATE TABLE pending_changes_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  upto INTEGER NOT NULL DEFAULT 0
);
INSERT INTO pending_changes_rebuilt (id, account_id, thread_id, kind, value, attempts, upto)
  SELECT id, account_id, thread_id, kind, value, attempts, upto FROM pending_changes ORDER BY id;
DROP TABLE pending_changes;
ALTER TABLE pending_changes_rebuilt RENAME TO pending_changes;
CREATE INDEX pending_changes_thread ON pending_changes(thread_id);
)sql";

// Moves sent to the server whose answer has not arrived (yet, or ever: a connection lost after
// the command left, a kill). While a thread has one, the server may hold its mail where that
// move put it and the store's locations may be stale, so its changes wait for a folder pass.
constexpr std::string_view k25 = R"sql(
CREATE TABLE unconfirmed_moves (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL
);
CREATE INDEX unconfirmed_moves_account ON unconfirmed_moves(account_id);
)sql";

// A server folder that holds only other folders (\Noselect) is kept as a node of the folder
// tree, so that its children keep their place under it; it has no mail and is never opened.
constexpr std::string_view k26 = R"sql(
ALTER TABLE mailboxes ADD COLUMN selectable INTEGER NOT NULL DEFAULT 1;
)sql";

// Different messages may carry one Message-ID; each row keeps what tells it from the others
// (messageFingerprint). Rows stored before have none and match any copy, as they did.
constexpr std::string_view k27 = R"sql(
ALTER TABLE messages ADD COLUMN fingerprint TEXT NOT NULL DEFAULT '';
)sql";

// Migration 28 is kRejoinSplitCopies: the fingerprints of migration 27 were taken from the raw
// header text, so a list's copy of a message, or one a server wrote its Date or From in another
// form, was stored as a different message; the fingerprints are now taken from what such changes
// leave alone, and those copies become one message again.

// Migration 29 is kReleaseFoldedMessages: the engine that ran migration 28 compared subjects
// without their bracketed words and took a Date it could not read for no moment at all, so it
// stored some different messages as one; they get their own entries back.
// Migration 30 is kFillReplyPeople.
// Migration 31 is kRetakeSubjectTags.

// The copies this engine made on the server (COPY, MOVE), by the UIDs the server gave them: the
// only proof that lets an original go, as messages that look alike may differ in their bytes.
// `removing` is set before the original is marked \Deleted, so that a removal cut short (a
// kill, a lost line) is finished by its UID once the copy is seen to stand.
constexpr std::string_view k32 = R"sql(
CREATE TABLE copies_made (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source_mailbox TEXT NOT NULL,
  source_validity INTEGER NOT NULL,
  source_uid INTEGER NOT NULL,
  copy_mailbox TEXT NOT NULL,
  copy_validity INTEGER NOT NULL,
  copy_uid INTEGER NOT NULL,
  removing INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (copy_mailbox, copy_uid)
);
CREATE INDEX copies_made_source ON copies_made(source_mailbox, source_uid);
)sql";

constexpr std::array<std::string_view, 32> kAll = {k1,  k2,  k3,  k4,  k5,  k6,  k7,  k8,  k9,
                                                  k10, k11, k12, k13, k14, k15, k16, k17,
                                                  kRebuildAttachmentNames, k19, k20, k21, k22, k23, k24, k25, k26, k27,
                                                  kRejoinSplitCopies, kReleaseFoldedMessages, kFillReplyPeople,
                                                  kRetakeSubjectTags, k32};

}  // namespace

std::span<const std::string_view> migrations() { return kAll; }

}  // namespace velmora::schema
