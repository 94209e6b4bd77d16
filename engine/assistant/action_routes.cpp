// The action records as the user meets them later: the history, confirming a waiting action,
// cancelling it, and undoing a completed mail change. Each claim is one conditional update on
// the expected state, so two confirmations or two undos of one action cannot both proceed.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "core/http/respond.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

// Defined in action_run.cpp, so a change of signature has to be made in both files.
std::string reviewMessage(const PreparedAction& p);

namespace {

// One row as text: payload is an encoded PreparedAction and result an encoded ActionResult. The
// insert in runActions sets no result, so an empty one means that no outcome has been recorded
// yet.
struct Record {
  std::string payload, state, result;
};

// The outer Result carries store errors and the inner optional is empty for an unknown id, which
// lets handlers answer the two cases differently. The state it returns may be stale by the time it
// is used, so each claim tests the state again in its own UPDATE.
Result<std::optional<Record>> readRecord(Store& store, const std::string& id) {
  Conn c = store.writer();
  auto st = c->query("SELECT payload, state, result FROM ai_action_confirmations WHERE id = ?", id);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Record>();
  return std::optional<Record>(Record{st->text(0), st->text(1), st->text(2)});
}

// The status doubles as the row's state, so the two must share the same words: undoAction later
// looks for the literal 'completed'. The update does not test the old state; a caller must already
// have claimed the row.
Status writeOutcome(Store& store, const std::string& id, const ActionResult& r) {
  Conn c = store.writer();
  auto done = c->run("UPDATE ai_action_confirmations SET state = ?, result = ? WHERE id = ?", r.status,
                     json::encode(r).text, id);
  if (!done) return fail(done.error());
  return {};
}

struct History {
  std::vector<json::Raw> actions;
  void describe(json::Fields& f) { f("actions", actions); }
};

// The default is false, so a body that leaves out the field is refused just like an explicit
// false.
struct ConfirmBody {
  bool confirm = false;
  void describe(json::Fields& f) { f("confirm", confirm); }
};

struct Dismissed {
  bool dismissed = true;
  void describe(json::Fields& f) { f("dismissed", dismissed); }
};

void answerRaw(http::ResponseWriter& w, const std::string& stored) {
  http::respondValue(w, json::Raw{stored});
}

// The thread's flags and listings, read inside the caller's transaction.
struct ThreadState {
  bool unread = false, starred = false;
  std::vector<std::string> mailboxIds;
};

Result<ThreadState> threadState(Tx& tx, const std::string& threadId) {
  // The mailbox ids come back as one JSON array in the third column, so flags and listings are
  // read by a single statement. A thread with no listings gives an empty array, not a missing row.
  auto st = tx.query(
      "SELECT unread, starred, (SELECT json_group_array(mailbox_id) FROM thread_mailboxes WHERE thread_id = t.id) "
      "FROM threads t WHERE t.id = ?",
      threadId);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  ThreadState s{st->boolean(0), st->boolean(1), {}};
  // With exceptions turned off, unparsable text gives a discarded value that is not an array, and
  // the list stays empty.
  auto ids = nlohmann::json::parse(st->text(2), nullptr, false);
  if (ids.is_array())
    for (const auto& id : ids)
      if (id.is_string()) s.mailboxIds.push_back(id.get<std::string>());
  return s;
}

// Takes a copy, so both lists can be compared without regard to order while the originals keep
// theirs.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Whether the thread is still as the action left it; the sentence to answer when not.
std::optional<Error> changedSinceAction(const PreparedAction& p, const ThreadState& now) {
  // Only what the action itself touched is compared. After mark_read the thread must still be
  // read: now.unread == true differs from the expected false and blocks the undo, while a newly
  // added star does not. Kinds other than the four flag kinds compare mailboxes with
  // afterMailboxIds.
  const std::string& kind = p.result.kind;
  if (kind == "mark_read" || kind == "mark_unread") {
    if (now.unread != (kind == "mark_unread"))
      return problem("This email changed since Zorvi acted. Review it before undoing.");
  } else if (kind == "star_email" || kind == "unstar_email") {
    if (now.starred != (kind == "star_email"))
      return problem("This email changed since Zorvi acted. Review it before undoing.");
  } else if (sorted(now.mailboxIds) != sorted(p.afterMailboxIds)) {
    return problem("This email moved again. Review it before undoing.");
  }
  return std::nullopt;
}

}  // namespace

void Actions::routes(http::Router& router) {
  // Adapts a member function to the router's handler shape. The lambdas hold a bare this pointer,
  // so the Actions object must outlive every use of these handlers.
  auto bind = [this](void (Actions::*handler)(http::ResponseWriter&, http::Request&)) {
    return [this, handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("GET", "/ai/actions", bind(&Actions::actionHistory));
  router.handle("POST", "/ai/actions/{id}/confirm", bind(&Actions::confirmAction));
  router.handle("POST", "/ai/actions/{id}/undo", bind(&Actions::undoAction));
  router.handle("DELETE", "/ai/actions/{id}", bind(&Actions::dismissAction));
}

void Actions::actionHistory(http::ResponseWriter& w, http::Request&) {
  History out;
  Conn c = p_.store->writer();
  // The rowid settles ties between actions created in the same millisecond, the later insert
  // first.
  auto st = c->query(
      "SELECT payload, state, result FROM ai_action_confirmations ORDER BY created_at DESC, rowid DESC LIMIT 50");
  if (!st) return http::respondError(w, st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return http::respondError(w, row.error());
    if (!*row) break;
    std::string result = st->text(2);
    // A recorded result is passed on as stored, without decoding the payload. Only rows without
    // one need the answer rebuilt below, where a payload that cannot be decoded fails the whole
    // listing.
    if (!result.empty()) {
      out.actions.push_back(json::Raw{result});
      continue;
    }
    PreparedAction p;
    if (auto s = json::decode(st->text(0), p); !s) return http::respondError(w, requestInvalid());
    ActionResult r = p.result;
    if (st->text(1) == "pending") {
      r.status = kConfirmationRequired;
      r.message = reviewMessage(p);
    } else {
      // Neither pending nor finished: the row was claimed or inserted as started, and no outcome
      // followed. The action may have taken effect, so it is not shown as failed or offered again.
      r.status = kUnknown;
      r.message = "This action started, but completion was not recorded. Check the target before trying again.";
    }
    out.actions.push_back(json::Raw{json::encode(r).text});
  }
  http::respondValue(w, out);
}

void Actions::confirmAction(http::ResponseWriter& w, http::Request& r) {
  if (!mayAct()) return http::respondError(w, problem("Turn on Zorvi before confirming this action."));
  ConfirmBody body;
  if (!http::decode(w, r, body)) return;
  if (!body.confirm) return http::respondError(w, requestInvalid());
  const std::string id = r.param("id");
  auto record = readRecord(*p_.store, id);
  if (!record) return http::respondError(w, record.error());
  if (!*record) return http::respondError(w, itemNotFound());
  // A repeated confirmation gets the first one's stored result back and runs nothing. Without a
  // result the action may still be running or may have been interrupted, so it is refused.
  if ((*record)->state != "pending") {
    if (!(*record)->result.empty()) return answerRaw(w, (*record)->result);
    return http::respondError(w, problem("This action already started. Check its target before retrying."));
  }
  PreparedAction p;
  if (auto s = json::decode((*record)->payload, p); !s) return http::respondError(w, requestInvalid());
  {
    Conn c = p_.store->writer();
    // The row becomes 'unknown' before anything runs. If the process stops halfway, the row is no
    // longer pending and cannot be confirmed again. Of two requests that both read 'pending'
    // above, one changes a row and the other gets a count of 0.
    auto claimed =
        c->run("UPDATE ai_action_confirmations SET state = 'unknown' WHERE id = ? AND state = 'pending'", id);
    if (!claimed) return http::respondError(w, claimed.error());
    if (*claimed != 1) return http::respondError(w, problem("This action already started."));
  }
  // Outside the block above, so the claim's connection is already gone. Failures come back as a
  // result too, and are recorded like a success.
  ActionResult result = executeAction(r.stop, p);
  auto written = writeOutcome(*p_.store, id, result);
  // Comes before the check of the write, because the action may have changed something even when
  // its receipt was not saved.
  notifyChanged();
  if (!written)
    return http::respondError(
        w, problem("The action ran, but its receipt could not be saved. Check the target before retrying."));
  http::respondValue(w, result);
}

// Does not ask mayAct, so a waiting action can still be cancelled while the assistant is off.
void Actions::dismissAction(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.param("id");
  auto record = readRecord(*p_.store, id);
  if (!record) return http::respondError(w, record.error());
  if (!*record) return http::respondError(w, itemNotFound());
  PreparedAction p;
  if (auto s = json::decode((*record)->payload, p); !s) return http::respondError(w, requestInvalid());
  ActionResult result = p.result;
  result.status = kDismissed;
  result.message = "Canceled. Nothing was sent.";
  Conn c = p_.store->writer();
  // The state condition decides the race with confirmAction: once that has claimed the row, this
  // changes 0 rows and the cancellation is refused.
  auto done = c->run("UPDATE ai_action_confirmations SET state = 'dismissed', result = ? WHERE id = ? AND state = "
                     "'pending'",
                     json::encode(result).text, id);
  if (!done) return http::respondError(w, done.error());
  if (*done != 1) return http::respondError(w, problem("This action is no longer pending."));
  http::respondValue(w, Dismissed{});
}

void Actions::undoAction(http::ResponseWriter& w, http::Request& r) {
  if (!mayAct()) return http::respondError(w, problem("Turn on Zorvi before undoing an action."));
  const std::string id = r.param("id");
  auto record = readRecord(*p_.store, id);
  if (!record) return http::respondError(w, record.error());
  if (!*record) return http::respondError(w, itemNotFound());
  PreparedAction p;
  // undoId is read from the payload, not from the stored result. That is why runActions writes the
  // payload again after an action has run; an action given no undoId there stops here.
  if (auto s = json::decode((*record)->payload, p); !s || p.result.undoId.empty())
    return http::respondError(w, requestInvalid());
  const std::string title = curlyQuoted(p.result.title);
  ActionResult undone = p.result;
  undone.undoId.clear();
  undone.status = kUndone;
  // Repeating a finished undo answers with success again and leaves the mail alone, so a client
  // that lost the first answer can retry.
  if ((*record)->state == "undone") {
    undone.message = "Undone: " + title + ".";
    return http::respondValue(w, undone);
  }
  if ((*record)->state != "completed")
    return http::respondError(w, problem("Only a completed action can be undone."));
  const std::string& kind = p.result.kind;
  auto thread = p_.store->threadWithImages(p.result.threadId, false);
  if (!thread) return http::respondError(w, thread.error());
  // An early check on a full read of the thread, which also supplies the account needed to choose
  // the role below.
  if (auto changed = changedSinceAction(p, ThreadState{thread->unread, thread->starred, thread->mailboxIds}))
    return http::respondError(w, *changed);
  std::string role;
  if (isMoveKind(kind)) {
    auto boxes = p_.store->Mailboxes();
    if (!boxes) return http::respondError(w, boxes.error());
    // Picks the one role to move back to. Inbox wins wherever it stands in the list; otherwise the
    // last archive or trash counts. For example, archive then inbox gives inbox, and trash then
    // archive gives archive. Mailboxes of other accounts or without a role are skipped.
    for (const auto& id : p.restoreMailboxIds)
      for (const auto& b : *boxes) {
        if (b.id != id || b.accountId != thread->accountId || !b.role) continue;
        if (*b.role == "inbox") role = "inbox";
        else if (role != "inbox" && (*b.role == "archive" || *b.role == "trash")) role = *b.role;
      }
    if (role.empty()) return http::respondError(w, problem("Restore this email manually to its original folder."));
  }
  {
    // The thread is read again inside the claim: a change made since the check above must not be
    // overwritten by the undo.
    auto tx = p_.store->begin();
    if (!tx) return http::respondError(w, tx.error());
    auto state = threadState(*tx, p.result.threadId);
    if (!state) return http::respondError(w, state.error());
    if (auto changed = changedSinceAction(p, *state)) return http::respondError(w, *changed);
    auto claimed = tx->run("UPDATE ai_action_confirmations SET state = 'undoing' WHERE id = ? AND state = 'completed'",
                           id);
    if (!claimed) return http::respondError(w, claimed.error());
    if (*claimed != 1) return http::respondError(w, problem("Undo already started."));
    // Committed before the mail is touched, so the row stays 'undoing' if the process stops in
    // between, and a second undo finds no 'completed' row to claim.
    if (auto c = tx->commit(); !c) return http::respondError(w, c.error());
  }
  Status applied;
  if (isMoveKind(kind))
    applied = p_.store->Move(p.result.threadId, role);
  else if (kind == "mark_read" || kind == "mark_unread")
    applied = p_.store->SetFlags(p.result.threadId, p.restoreUnread, std::nullopt);
  else
    applied = p_.store->SetFlags(p.result.threadId, std::nullopt, p.restoreStarred);
  if (applied) {
    undone.message = "Undone: " + title + ". Mailbox sync is queued.";
  } else {
    // The row then leaves 'undoing' for kUnknown, not 'completed', so an undo with an uncertain
    // outcome is not offered again.
    undone.status = kUnknown;
    undone.message = "Undo could not be confirmed. Check the email before trying again.";
  }
  if (auto written = writeOutcome(*p_.store, id, undone); !written) return http::respondError(w, written.error());
  if (applied) {
    if (p_.wake) p_.wake(p.result.accountId);
    notifyChanged();
  }
  http::respondValue(w, undone);
}

}  // namespace velmora::assistant
