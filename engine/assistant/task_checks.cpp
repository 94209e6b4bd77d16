// Task checks and recommendation runs: the fingerprint of a conversation's latest message, the
// claim of a run, the stored outcome, and the two routes that read them.
#include "assistant/task_checks.hpp"

#include "assistant/mail_search.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/attachments/file_cache.hpp"
#include "core/http/respond.hpp"
#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

namespace {

// The answer to a failed check: the record travels beside the sentence, so the client still learns
// which conversation and outcome it was about.
struct TaskCheckError {
  std::string error;
  TaskCheck taskCheck;
  void describe(json::Fields& f) { f("error", error)("taskCheck", taskCheck); }
};

struct TaskChecksAnswer {
  std::vector<TaskCheck> checks;
  void describe(json::Fields& f) { f("checks", checks); }
};

struct CandidatesAnswer {
  std::vector<std::string> threadIds;
  void describe(json::Fields& f) { f("threadIds", threadIds); }
};

// The stored outcome of a fingerprint, if any.
Result<std::optional<TaskCheck>> storedCheck(Store& store, const TaskCheckKey& key) {
  // The thread id of the result comes from the key, because the query selects only the outcome
  // columns, and the indexes 0 to 3 follow the order of its SELECT list.
  Conn c = store.writer();
  auto st = c->query("SELECT status, reason, checked_at, proposal_count FROM ai_task_checks WHERE fingerprint = ?",
                     key.fingerprint);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // No row is a success with an empty optional, so callers can tell a message that was never
  // checked from a read that failed.
  if (!*row) return std::optional<TaskCheck>();
  return std::optional<TaskCheck>(TaskCheck{key.threadId, st->text(0), st->text(1), st->text(2), st->int64(3)});
}

}  // namespace

Result<TaskCheckKey> taskFingerprint(const ManagedContext& context) {
  // The key holds one thread id and one account id, so zero threads or several cannot be named by
  // it. The test also guards the front() below.
  if (context.threads.size() != 1) return fail(requestInvalid());
  ContextThread latest = context.threads.front();
  // Works on a copy and keeps the last message only: [m1, m2, m3] is hashed as [m3]. A context
  // with the whole thread thus gives the same fingerprint as one with its latest message alone, as
  // long as the other thread fields agree. This relies on the newest message standing last.
  if (latest.messages.size() > 1) latest.messages.erase(latest.messages.begin(), latest.messages.end() - 1);
  // The hash is taken over the encoded JSON text, so any change in how a thread or message is
  // encoded gives unchanged mail a new fingerprint, and the rows stored under the old one no
  // longer match.
  return TaskCheckKey{sha256Hex(json::encode(latest).text), latest.id, latest.accountId};
}

Result<std::string> threadOwnerEmail(Store& store, const std::string& accountId) {
  Conn c = store.writer();
  auto email = c->one<std::string>("SELECT email FROM accounts WHERE id = ?", accountId);
  if (!email) return fail(email.error());
  return foldCase(utf8::trimSpace(*email));
}

Result<ManagedContext> taskCheckContext(Store& store, const std::string& threadId) {
  auto thread = threadRelevantTail(store, threadId, "", 1);
  if (!thread) return fail(thread.error());
  auto owner = threadOwnerEmail(store, thread->accountId);
  if (!owner) return fail(owner.error());
  // The cleaning limits here and below (300, 2400, 240, 80) feed the hash. Changing one changes
  // the fingerprint of any mail whose text it cuts differently, and that mail then looks as if it
  // had never been checked.
  ContextThread ct{*owner, thread->id, thread->accountId, sanitizeAIText(thread->subject, 300), {}};
  for (const Message& m : thread->messages) {
    std::string body = sanitizeEmailBody(m.body, 2400);
    // A message that cleans to nothing is left out, so a conversation whose latest message has no
    // text reaches the empty test below and gets no fingerprint.
    if (body.empty()) continue;
    ContextMessage cm;
    cm.from = sanitizeAIText(utf8::trimSpace(m.from.Name + " <" + m.from.Email + ">"), 240);
    cm.date = sanitizeAIText(m.date, 80);
    cm.body = std::move(body);
    ct.messages.push_back(std::move(cm));
  }
  if (ct.messages.empty()) return fail(requestInvalid());
  ManagedContext context;
  context.threads.push_back(std::move(ct));
  return context;
}

Result<TaskCheckKey> currentTaskCheckKey(Store& store, const std::string& threadId) {
  auto context = taskCheckContext(store, threadId);
  if (!context) return fail(context.error());
  return taskFingerprint(*context);
}

// Counts, deletes and inserts in one transaction, and only the commit at the end makes a claim
// last. Each early return leaves the transaction uncommitted, so a refused or failed claim changes
// nothing.
Result<TaskClaim> claimTaskRecommendationDetailed(Store& store, const TaskCheckKey& key,
                                                  std::chrono::system_clock::time_point now) {
  auto tx = store.begin();
  if (!tx) return fail(tx.error());
  auto runs = tx->one<std::int64_t>("SELECT COUNT(*) FROM ai_task_recommendation_runs WHERE fingerprint = ?",
                                    key.fingerprint);
  if (!runs) return fail(runs.error());
  if (*runs > 0) {
    // A run row blocks a second claim unless the stored outcome is "not_checked" for "budget". A
    // run row with no check row yet, as while a run is still working, also counts as a duplicate.
    auto budget = tx->one<std::int64_t>(
        "SELECT COUNT(*) FROM ai_task_checks WHERE fingerprint = ? AND status = 'not_checked' AND reason = 'budget'",
        key.fingerprint);
    if (!budget) return fail(budget.error());
    if (*budget == 0) return TaskClaim{false, "duplicate"};
    // The old run row goes before the new one is inserted, so the fingerprint keeps a single row,
    // with the time of the latest claim.
    if (auto d = tx->run("DELETE FROM ai_task_recommendation_runs WHERE fingerprint = ?", key.fingerprint); !d)
      return fail(d.error());
  }
  if (auto in = tx->run("INSERT INTO ai_task_recommendation_runs (fingerprint, account_id, created_at) VALUES (?, ?, ?)",
                        key.fingerprint, key.accountId, mailread::timeText(now));
      !in)
    return fail(in.error());
  if (auto done = tx->commit(); !done) return fail(done.error());
  return TaskClaim{true, ""};
}

SavedTaskCheck saveTaskCheck(Store& store, const TaskCheckKey& key, const std::string& status,
                             const std::string& reason, std::int64_t proposalCount,
                             std::chrono::system_clock::time_point now, bool releaseClaim) {
  // The time is formatted once, here, and the row below takes it from this record, so the returned
  // check and the stored one carry the same stamp.
  SavedTaskCheck out{TaskCheck{key.threadId, status, reason, mailread::timeText(now), proposalCount}, {}};
  auto write = [&]() -> Status {
    auto tx = store.begin();
    if (!tx) return fail(tx.error());
    // The conflict key is the fingerprint, not the thread: checking the same message again
    // overwrites its row, while new mail adds another. A thread can therefore own several rows,
    // and taskChecks has to pick among them.
    auto up = tx->run(
        "INSERT INTO ai_task_checks (fingerprint, thread_id, status, reason, checked_at, proposal_count) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(fingerprint) DO UPDATE SET status = excluded.status, "
        "reason = excluded.reason, checked_at = excluded.checked_at, proposal_count = excluded.proposal_count",
        key.fingerprint, key.threadId, status, reason, out.check.checkedAt, proposalCount);
    if (!up) return fail(up.error());
    // The release shares the transaction with the outcome. If the delete fails, the commit is
    // never reached, so the outcome is not stored without its release.
    if (releaseClaim) {
      auto d = tx->run("DELETE FROM ai_task_recommendation_runs WHERE fingerprint = ?", key.fingerprint);
      if (!d) return fail(d.error());
    }
    return tx->commit();
  };
  out.written = write();
  return out;
}

void respondTaskCheckError(http::ResponseWriter& w, const std::string& sentence, const TaskCheck& check) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(500);
  w.write(json::encode(TaskCheckError{sentence, check}).text + "\n");
}

// Finds the newest check row of each thread, then fingerprints the conversation as it stands now
// and answers with the outcome stored for that fingerprint. The row found first only says which
// threads to look at.
void taskChecks(Store& store, http::ResponseWriter& w) {
  std::vector<TaskCheck> latest;
  Status read;
  {
    Conn c = store.writer();
    // The inner query picks one row per thread, with rowid breaking ties: of rows at 09:00, 10:00
    // (rowid 5) and 10:00 (rowid 7), the last is used. The list is copied out in this block, so
    // the connection handle is gone before the loop below asks for the writer again.
    auto st = c->query(
        "SELECT c.thread_id, c.status, c.reason, c.checked_at, c.proposal_count FROM ai_task_checks c "
        "WHERE c.rowid = (SELECT x.rowid FROM ai_task_checks x WHERE x.thread_id = c.thread_id "
        "ORDER BY x.checked_at DESC, x.rowid DESC LIMIT 1) ORDER BY c.checked_at DESC LIMIT 200");
    if (!st) return http::respondError(w, st.error());
    read = st->each([&](sql::Stmt& row) -> Status {
      latest.push_back(TaskCheck{row.text(0), row.text(1), row.text(2), row.text(3), row.int64(4)});
      return {};
    });
  }
  TaskChecksAnswer answer;
  for (const TaskCheck& last : latest) {
    auto key = currentTaskCheckKey(store, last.threadId);
    // A conversation that can't be fingerprinted, for example because its thread is gone or its
    // latest message has no text, becomes one "unavailable" entry and does not fail the whole
    // answer.
    if (!key) {
      answer.checks.push_back(TaskCheck{last.threadId, "not_checked", "unavailable", "", 0});
      continue;
    }
    auto stored = storedCheck(store, *key);
    if (!stored) return http::respondError(w, stored.error());
    // If a check was stored under fingerprint A and a new message makes the current one B, there
    // is no row for B, and the entry says "new_mail" with no time and a count of 0.
    answer.checks.push_back(*stored ? **stored : TaskCheck{last.threadId, "not_checked", "new_mail", "", 0});
  }
  if (!read) return http::respondError(w, read.error());
  http::respondValue(w, answer);
}

// Offers the threads of open local tasks whose latest message has no run that counts. The limit of
// 30 applies before that filter, so the answer can be shorter even when further threads would
// qualify.
void taskReviewCandidates(Store& store, http::ResponseWriter& w) {
  std::vector<std::string> threads;
  {
    Conn c = store.writer();
    auto st = c->query(
        "SELECT DISTINCT tasks.thread_id FROM tasks JOIN threads ON tasks.thread_id = threads.id "
        "WHERE tasks.source = 'local' AND tasks.status = 'todo' AND tasks.thread_id IS NOT NULL "
        "ORDER BY threads.last_date DESC LIMIT 30");
    if (!st) return http::respondError(w, st.error());
    auto read = st->each([&](sql::Stmt& row) -> Status {
      threads.push_back(row.text(0));
      return {};
    });
    if (!read) return http::respondError(w, read.error());
  }
  CandidatesAnswer answer;
  for (const auto& id : threads) {
    auto key = currentTaskCheckKey(store, id);
    if (!key) continue;
    Conn c = store.writer();
    // Mirrors the rule of claimTaskRecommendationDetailed: a run row counts as reviewed unless its
    // check ended as "not_checked" for "budget". Keep the two in step, or threads are offered here
    // whose claim is then refused as a duplicate.
    auto reviewed = c->one<std::int64_t>(
        "SELECT COUNT(*) FROM ai_task_recommendation_runs r WHERE fingerprint = ? AND NOT EXISTS (SELECT 1 FROM "
        "ai_task_checks c WHERE c.fingerprint = r.fingerprint AND c.status = 'not_checked' AND c.reason = 'budget')",
        key->fingerprint);
    if (!reviewed) return http::respondError(w, reviewed.error());
    if (*reviewed == 0) answer.threadIds.push_back(id);
  }
  http::respondValue(w, answer);
}

}  // namespace velmora::assistant
