// Reply reminders: every read first marks the reminders whose conversation got an answer; saves
// pin a new reminder to the user's latest sent message; due claims hand each reminder out once
// per due time. Each operation is one writer transaction, so its checks and writes see one state.
#include <map>

#include "core/base/times.hpp"
#include "core/random/random.hpp"
#include "core/store/row_columns.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

// A reminder row: every read of one selects and reads it through this list.
const RowColumns<FollowUp> kFollowUpRow{
    {"id", &FollowUp::id},
    {"thread_id", &FollowUp::threadId},
    {"title", &FollowUp::title},
    {"due_at", &FollowUp::dueAt},
    {"baseline_message_id", &FollowUp::baselineMessageId},
    {"baseline_date", &FollowUp::baselineDate},
    {"state", &FollowUp::state},
    {"notified_at", &FollowUp::notifiedAt},
    {"created_at", &FollowUp::createdAt},
    {"updated_at", &FollowUp::updatedAt},
    {"replied_message_id", &FollowUp::repliedMessageId},
};

std::string stamp(std::chrono::system_clock::time_point t) { return formatRFC3339Nano(Instant(t)); }

// Marks every waiting reminder whose conversation got an answer as replied, and gives the whole
// list by due time, then id. Any error ends the refresh (and the caller's transaction).
Result<std::vector<FollowUp>> refreshReplies(Tx& tx, std::chrono::system_clock::time_point now) {
  // The whole table is read into memory before the first update, so no update runs while its own
  // query is still stepping.
  auto st = tx.query("SELECT " + kFollowUpRow.list() + " FROM followups ORDER BY due_at, id");
  if (!st) return fail(st.error());
  std::vector<FollowUp> list;
  if (auto read = st->each([&](sql::Stmt& row) -> Status {
        list.push_back(kFollowUpRow.read(row));
        return {};
      });
      !read)
    return fail(read.error());

  // One thread's messages are read once per refresh, however many reminders watch it.
  std::map<std::string, std::pair<std::string, std::vector<followUpMessage>>> threads;
  // One stamp for the whole refresh: reminders marked together carry the same update time.
  std::string at = stamp(now);
  for (auto& reminder : list) {
    if (reminder.state != kFollowUpWaiting) continue;
    auto known = threads.find(reminder.threadId);
    // The cached pair holds what followUpMessages gave for the thread: the own-address part and
    // the message list, both passed on to followUpReply.
    if (known == threads.end()) {
      auto messages = followUpMessages(tx, reminder.threadId);
      if (!messages) return fail(messages.error());
      known = threads.emplace(reminder.threadId, std::move(*messages)).first;
    }
    std::string reply = followUpReply(known->second.first, known->second.second, reminder);
    if (reply.empty()) continue;
    auto changed = tx.run(
        "UPDATE followups SET state = 'replied', replied_message_id = ?, updated_at = ? WHERE id = ? AND state = "
        "'waiting'",
        reply, at, reminder.id);
    if (!changed) return fail(changed.error());
    // The returned copy changes only if the row did, so the list matches what the transaction will
    // commit.
    if (*changed == 1) {
      reminder.state = kFollowUpReplied;
      reminder.repliedMessageId = reply;
      reminder.updatedAt = at;
    }
  }
  return list;
}

// Title and thread id limits, then a due time (when one is being set) that lies strictly after
// now, stored in the reminders' UTC form.
Status commonChecks(FollowUp& reminder, bool dueGiven, std::chrono::system_clock::time_point now) {
  // Sizes are in bytes, so a title in a non-Latin script reaches 500 with fewer characters. The
  // title is trimmed before this, so one made only of spaces is refused as empty.
  if (reminder.title.empty() || reminder.title.size() > 500 || reminder.threadId.size() > 2048)
    return fail(requestInvalid());
  // Without a new due time the old one is not checked, so an overdue reminder can still be renamed
  // or dismissed.
  if (!dueGiven) return {};
  auto due = parseRFC3339(reminder.dueAt);
  // A due time equal to now is refused as well.
  if (!due || *due <= Instant(now)) return fail(invalidRequest("choose a future date and time for this reminder"));
  reminder.dueAt = formatRFC3339Nano(*due);
  return {};
}

// Inserts a new reminder or updates the one with the same id. On conflict the thread, baseline,
// creation time and replied message keep their stored values, even if `r` holds others.
Status writeFollowUp(Tx& tx, const FollowUp& r) {
  auto written = tx.run(
      "INSERT INTO followups (id, thread_id, title, due_at, baseline_message_id, baseline_date, state, notified_at, "
      "created_at, updated_at, replied_message_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, due_at = excluded.due_at, state = excluded.state, "
      "notified_at = excluded.notified_at, updated_at = excluded.updated_at",
      r.id, r.threadId, r.title, r.dueAt, r.baselineMessageId, r.baselineDate, r.state, r.notifiedAt, r.createdAt,
      r.updatedAt, r.repliedMessageId);
  if (!written) return fail(written.error());
  return {};
}

// Builds the reminder from the thread's current messages and writes it in the caller's
// transaction, which the caller must commit. The result may be an older reminder with its own id,
// so callers should use the returned one rather than assume a new row.
Result<FollowUp> createFollowUp(Tx& tx, const FollowUpInput& input, std::chrono::system_clock::time_point now) {
  auto random = randomBase32(26);
  if (!random) return fail(random.error());
  FollowUp r;
  r.id = "followup-" + *random;
  r.state = kFollowUpWaiting;
  r.threadId = input.threadId;
  r.title = trimSpace(input.title);
  r.dueAt = input.dueAt;
  r.createdAt = r.updatedAt = stamp(now);

  auto messages = followUpMessages(tx, input.threadId);
  if (!messages) return fail(messages.error());
  const auto& [own, list] = *messages;
  // The baseline is the sent message from which an answer is awaited; without one there is nothing
  // to wait for.
  auto baseline = latestFollowUpOutgoing(own, list);
  if (!baseline) return fail(invalidRequest("send an email in this conversation before setting a reply reminder"));
  r.baselineMessageId = baseline->ID;
  r.baselineDate = formatRFC3339Nano(baseline->Date);
  // A caller may name the sent message it was looking at. If another has been sent since, the
  // request is refused rather than pinned to a message the caller did not see.
  if (!input.baselineMessageId.empty() && input.baselineMessageId != baseline->ID)
    return fail(invalidRequest("the conversation changed; review its latest sent email"));
  if (!input.baselineDate.empty()) {
    auto named = parseRFC3339(input.baselineDate);
    // Dates are compared as instants, so the same moment written with another offset is accepted.
    if (!named || *named != baseline->Date) return fail(requestInvalid());
  }
  // Needs the baseline fields set above, since `r` is passed to tell which messages count as an
  // answer.
  if (!followUpReply(own, list, r).empty())
    return fail(invalidRequest("a new reply is already present in this conversation"));
  // Must come before the lookup below: it rewrites the due time in the stored form, and the lookup
  // compares text. 12:00+02:00 and 10:00Z on one day then find the same row.
  if (auto checked = commonChecks(r, true, now); !checked) return fail(checked.error());

  // Asking twice for the same reminder gives the first one back, title and all.
  auto st = tx.query("SELECT " + kFollowUpRow.list() +
                         " FROM followups WHERE thread_id = ? AND baseline_message_id = ? AND due_at = ? AND state = "
                         "'waiting' ORDER BY created_at, id LIMIT 1",
                     r.threadId, r.baselineMessageId, r.dueAt);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // Nothing is written in this case, and the id generated above is dropped.
  if (*row) return kFollowUpRow.read(*st);
  if (auto written = writeFollowUp(tx, r); !written) return fail(written.error());
  return r;
}

// Applies a rename, a dismissal or a snooze to an existing reminder; empty input fields leave
// their values alone.
Result<FollowUp> changeFollowUp(Tx& tx, const std::string& id, const FollowUpInput& input,
                                std::chrono::system_clock::time_point now) {
  // Refreshing first means a reminder whose answer has just arrived is already replied here, so it
  // cannot be snoozed.
  auto list = refreshReplies(tx, now);
  if (!list) return fail(list.error());
  auto found = std::find_if(list->begin(), list->end(), [&](const FollowUp& f) { return f.id == id; });
  if (found == list->end()) return fail(itemNotFound());
  // A working copy. The baseline date given must equal the stored text exactly, unlike on
  // creation, where instants are compared.
  FollowUp r = *found;
  // What pins a reminder to its conversation never changes.
  if ((!input.threadId.empty() && input.threadId != r.threadId) ||
      (!input.baselineMessageId.empty() && input.baselineMessageId != r.baselineMessageId) ||
      (!input.baselineDate.empty() && input.baselineDate != r.baselineDate))
    return fail(requestInvalid());
  if (!input.title.empty()) r.title = trimSpace(input.title);
  if (!input.state.empty()) {
    // Dismissing is the one state change a caller may ask for; waiting and replied are refused
    // here.
    if (input.state != kFollowUpDismissed) return fail(requestInvalid());
    r.state = kFollowUpDismissed;
  }
  bool snooze = !input.dueAt.empty();
  if (snooze) {
    // The state may have been set just above, so dismissing and snoozing in one request is
    // refused.
    if (r.state != kFollowUpWaiting) return fail(invalidRequest("only a waiting reminder can be snoozed"));
    r.dueAt = input.dueAt;
    // Clearing the notice time lets ClaimDueFollowUps hand the reminder out again at its new due
    // time.
    r.notifiedAt.clear();
  }
  r.updatedAt = stamp(now);
  if (auto checked = commonChecks(r, snooze, now); !checked) return fail(checked.error());
  if (auto written = writeFollowUp(tx, r); !written) return fail(written.error());
  return r;
}

}  // namespace

// Although it reads, this needs a writer transaction because the refresh may mark reminders as
// replied. If the commit fails the list is withheld, since its marks were not stored.
Result<std::vector<FollowUp>> Store::FollowUps(std::chrono::system_clock::time_point now) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto list = refreshReplies(*tx, now);
  if (!list) return fail(list.error());
  if (auto done = tx->commit(); !done) return fail(done.error());
  return list;
}

Result<FollowUp> Store::SaveFollowUp(const std::string& id, const FollowUpInput& input,
                                     std::chrono::system_clock::time_point now) {
  // A new reminder can only start out waiting. Checked before begin, so a bad request does not
  // take the writer.
  if (id.empty() && !input.state.empty() && input.state != kFollowUpWaiting) return fail(requestInvalid());
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto saved = id.empty() ? createFollowUp(*tx, input, now) : changeFollowUp(*tx, id, input, now);
  // Returns without committing, so replies marked by the refresh inside changeFollowUp are not
  // kept either; the next refresh finds them again.
  if (!saved) return saved;
  if (auto done = tx->commit(); !done) return fail(done.error());
  return saved;
}

// Creates a reminder as part of a larger transaction: the caller commits, and nothing is stored
// until then.
Result<FollowUp> Store::newFollowUp(Tx& tx, const FollowUpInput& input, std::chrono::system_clock::time_point now) {
  if (!input.state.empty() && input.state != kFollowUpWaiting) return fail(requestInvalid());
  return createFollowUp(tx, input, now);
}

Result<std::vector<FollowUp>> Store::ClaimDueFollowUps(std::chrono::system_clock::time_point now) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  // Answered conversations are marked first, so a reminder that is due but already answered is not
  // handed out.
  auto list = refreshReplies(*tx, now);
  if (!list) return fail(list.error());
  std::string at = stamp(now);
  std::vector<FollowUp> claimed;
  for (auto& r : *list) {
    auto due = parseRFC3339(r.dueAt);
    // A reminder due at 10:00:00 is claimed at exactly 10:00:00, not at 09:59:59. One whose due
    // time does not parse is skipped rather than failing the whole claim.
    if (!due || r.state != kFollowUpWaiting || !r.notifiedAt.empty() || *due > Instant(now)) continue;
    // The WHERE clause repeats the state and notice checks, so a row is claimed only if it is
    // still waiting and unnotified when written.
    auto changed = tx->run(
        "UPDATE followups SET notified_at = ?, updated_at = ? WHERE id = ? AND state = 'waiting' AND notified_at = ''",
        at, at, r.id);
    if (!changed) return fail(changed.error());
    if (*changed != 1) continue;
    r.notifiedAt = r.updatedAt = at;
    claimed.push_back(r);
  }
  // Claims are returned only once committed; after a failed commit the caller gets an error and no
  // reminders.
  if (auto done = tx->commit(); !done) return fail(done.error());
  return claimed;
}

// A single statement, so it runs on the writer connection without an explicit transaction. An
// unknown id, or a second delete of the same one, gives not found.
Status Store::DeleteFollowUp(const std::string& id) {
  Conn c = writer();
  auto removed = c->run("DELETE FROM followups WHERE id = ?", id);
  if (!removed) return fail(removed.error());
  if (*removed == 0) return fail(itemNotFound());
  return {};
}

}  // namespace velmora
