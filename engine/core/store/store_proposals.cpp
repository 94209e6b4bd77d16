// The store side of the proposal queue: checking, de-duplicating and filing proposals, listing
// and reading them, and resolving them once. Also the reads the queue's rules rest on: a local
// task, the assistant's related task proposals and a reply reminder pinned to the user's latest
// sent message.
#include <chrono>

#include "core/base/times.hpp"
#include "core/random/random.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/row_columns.hpp"
#include "core/store/store.hpp"
#include "core/store/task_rows.hpp"

namespace velmora {

namespace {

// A proposal row: every read of one selects and reads it through this list.
const RowColumns<Proposal> kProposalRow{
    {"id", &Proposal::id},
    {"kind", &Proposal::kind},
    {"title", &Proposal::title},
    {"account_id", &Proposal::accountId},
    {"thread_id", &Proposal::threadId},
    {"source", &Proposal::source},
    {"payload", &Proposal::payload},
    {"state", &Proposal::state},
    {"result", &Proposal::result},
    {"created_at", &Proposal::createdAt},
    {"reason", &Proposal::reason},
    {"evidence", &Proposal::evidence},
    {"deferred_until", &Proposal::deferredUntil},
    {"check_fingerprint", &Proposal::checkFingerprint},
};

// The version is not stored: it is the payload's own.
Proposal readProposal(const sql::Stmt& row) {
  Proposal p = kProposalRow.read(row);
  p.version = proposalVersion(p.payload.text);
  return p;
}

// The length 3 is given because the set begins with a NUL; built from the bare literal, the view
// would be empty and would refuse nothing.
bool oneLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The members of a mail draft, as the composer sends one.
struct draftPayload {
  // An empty accountId or threadId is allowed: validateProposal fills them from the proposal, but
  // only in its own decoded copy, so the stored payload keeps them as they came.
  std::string accountId, to, cc, subject, body, threadId, draftId, forwardOf;
  void describe(json::Fields& f) {
    f("accountId", accountId)("to", to)("cc", cc)("subject", subject)("body", body)("threadId", threadId)(
        "draftId", draftId)("forwardOf", forwardOf);
  }
};

// The members of a new calendar event.
struct meetingPayload {
  // Times come either as start and end or as startDate and endDate; basicMeetingTimes refuses a
  // mixture.
  std::string id, accountId, calendarId, summary, description, start, end, timeZone, location;
  std::vector<std::string> guests;
  std::string colorId;
  bool sendInvitations = false;
  std::string startDate, endDate;
  bool addGoogleMeet = false;
  std::string conferenceRequestId;
  void describe(json::Fields& f) {
    f("id", id)("accountId", accountId)("calendarId", calendarId)("summary", summary)("description", description)(
        "start", start)("end", end)("timeZone", timeZone)("location", location)("guests", guests)("colorId", colorId)(
        "sendInvitations", sendInvitations)("startDate", startDate)("endDate", endDate)("addGoogleMeet", addGoogleMeet)(
        "conferenceRequestId", conferenceRequestId);
  }
};

// Without the calendar's own rules: a range of dates, or of times of at most seven days.
bool basicMeetingTimes(const meetingPayload& m) {
  // One filled date field is enough to choose the date form, and then both must be valid.
  if (!m.startDate.empty() || !m.endDate.empty()) {
    if (!m.start.empty() || !m.end.empty()) return false;
    if (!validCalendarDate(m.startDate) || !validCalendarDate(m.endDate)) return false;
    // This compares text, so it relies on validCalendarDate admitting only a form that sorts in
    // date order. Equal dates are refused: 2024-05-01 to 2024-05-02 passes, 2024-05-01 to
    // 2024-05-01 does not.
    return m.endDate > m.startDate;
  }
  auto start = parseRFC3339(m.start), end = parseRFC3339(m.end);
  // Exactly 168 hours still passes; an empty or backward span does not, nor does a time that could
  // not be parsed.
  return start && end && *end > *start && *end - *start <= std::chrono::hours(24 * 7);
}

}  // namespace

Result<Task> Store::localTask(const std::string& id) {
  Conn c = writer();
  return readLocalTask(c.db(), id);
}

// Takes the writer for itself. The methods here that call it let go of their own connection first,
// and a new caller should do the same.
Result<Proposal> Store::proposal(const std::string& id) {
  Conn c = writer();
  auto st = c->query("SELECT " + kProposalRow.list() + " FROM assistant_proposals WHERE id = ?", id);
  if (!st) return fail(st.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return fail(itemNotFound());
  return readProposal(*st);
}

// Pending proposals are all listed, while resolved ones are cut to the newest 200: 30 pending and
// 500 resolved give 230 rows. The cut sits in an inner select so that it cannot drop a pending
// row, and the outer order then mixes both groups by age, with the id settling equal times.
Result<std::vector<Proposal>> Store::proposals() {
  Conn c = writer();
  auto st = c->query("SELECT " + kProposalRow.list() +
                     " FROM (SELECT * FROM assistant_proposals WHERE state = 'pending' UNION ALL "
                     "SELECT * FROM (SELECT * FROM assistant_proposals WHERE state <> 'pending' "
                     "ORDER BY created_at DESC, id DESC LIMIT 200)) ORDER BY created_at DESC, id DESC");
  if (!st) return fail(st.error());
  std::vector<Proposal> out;
  auto read = st->each([&](sql::Stmt& row) -> Status {
    out.push_back(readProposal(row));
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

// Works in two passes: the ids are collected under one connection, which is released before
// proposal() takes it again for each row. Newest come first, so addProposal's search meets the
// latest match first. Proposals in states other than pending and approved are left out and do not
// hold back a new one.
Result<std::vector<Proposal>> Store::relatedTaskProposals(const std::string& threadId) {
  std::vector<std::string> ids;
  {
    Conn c = writer();
    auto st = c->query(
        "SELECT id FROM assistant_proposals WHERE thread_id = ? AND source = 'ai' AND state IN ('pending', "
        "'approved') ORDER BY created_at DESC",
        threadId);
    if (!st) return fail(st.error());
    auto read = st->each([&](sql::Stmt& row) -> Status {
      ids.push_back(row.text(0));
      return {};
    });
    if (!read) return fail(read.error());
  }
  std::vector<Proposal> out;
  for (const auto& id : ids) {
    auto p = proposal(id);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// For a caller with nothing else to write. The overload below leaves the commit to its caller, so
// that a resolution can land together with other changes.
Status Store::finishProposal(const std::string& id, std::string_view state, const json::Encoded& result,
                             std::chrono::system_clock::time_point now) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  if (auto done = finishProposal(*tx, id, state, result, now); !done) return done;
  return tx->commit();
}

Status Store::finishProposal(Tx& tx, const std::string& id, std::string_view state, const json::Encoded& result,
                             std::chrono::system_clock::time_point now) {
  // The test on 'pending' is what makes a proposal resolve once: a second attempt changes no row
  // and is refused, as is an unknown id. Checking the state in a separate read would let two
  // callers both pass.
  auto changed = tx.run(
      "UPDATE assistant_proposals SET state = ?, result = ?, resolved_at = ? WHERE id = ? AND state = 'pending'",
      std::string(state), result.text, mailread::timeText(now), id);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(requestInvalid());
  return {};
}

// Returns the input with its baseline set to the user's latest sent message, and refuses when
// there is no such message or it already has a reply. addProposal stores what this returns;
// validateProposal calls it only for the checks.
Result<FollowUpInput> Store::prepareFollowUpProposal(const FollowUpInput& input) {
  std::pair<std::string, std::vector<followUpMessage>> read;
  {
    Conn c = writer();
    // The explicit transaction lets every read made by followUpMessages see the same state of the
    // conversation.
    if (auto b = c->exec("BEGIN"); !b) return fail(b.error());
    Tx tx(std::move(c));
    auto messages = followUpMessages(tx, input.threadId);
    if (!messages) return fail(messages.error());
    read = std::move(*messages);
  }  // rolled back: nothing was written
  const auto& [own, list] = read;
  auto baseline = latestFollowUpOutgoing(own, list);
  if (!baseline) return fail(invalidRequest("send an email before setting a reply reminder"));
  // An empty baseline means whichever message is latest now. A named one must still be the latest,
  // so a reminder prepared before a newer message was sent is refused.
  if (!input.baselineMessageId.empty() && input.baselineMessageId != baseline->ID)
    return fail(invalidRequest("the conversation changed; review its latest sent email"));
  if (!input.baselineDate.empty()) {
    // Compared as instants, not text, so the same moment written with another offset is accepted.
    auto named = parseRFC3339(input.baselineDate);
    if (!named || *named != baseline->Date) return fail(requestInvalid());
  }
  FollowUpInput pinned = input;
  pinned.baselineMessageId = baseline->ID;
  // The fraction of a second has to survive: addProposal's pinned payload comes back through
  // validateProposal, where the date is parsed and must equal the message's exactly.
  pinned.baselineDate = formatRFC3339Nano(baseline->Date);
  // followUpReply takes a FollowUp, so a temporary one carries the pinned baseline to it.
  FollowUp probe;
  probe.baselineMessageId = pinned.baselineMessageId;
  probe.baselineDate = pinned.baselineDate;
  if (!followUpReply(own, list, probe).empty()) return fail(invalidRequest("this conversation already has a reply"));
  return pinned;
}

// Checks a payload against its kind and against the proposal around it, without changing either.
// It takes the writer itself, directly or through localTask and prepareFollowUpProposal, so it is
// called with no connection held.
Status Store::validateProposal(const proposalInput& input, std::chrono::system_clock::time_point now) {
  const std::string& payload = input.payload.text;
  if (input.kind == "task") {
    taskInput t;
    if (!json::decode(payload, t) || !t.valid()) return fail(requestInvalid());
    // The two thread ids conflict only when both are given; either may be left out.
    if (!input.threadId.empty() && !t.threadId.empty() && input.threadId != t.threadId) return fail(requestInvalid());
    return {};
  }
  if (input.kind == "task_update" || input.kind == "task_complete") {
    taskMutation m;
    if (!json::decode(payload, m)) return fail(requestInvalid());
    if (m.taskId.empty() || m.threadId.empty() || m.threadId != input.threadId || m.expectedUpdatedAt.empty())
      return fail(requestInvalid());
    // Ties the proposal to the revision of the task it was made from. If the task was edited,
    // moved to another thread or removed since, the proposal is refused rather than applied over
    // the newer state.
    auto task = localTask(m.taskId);
    if (!task || task->threadId != m.threadId || task->updatedAt != m.expectedUpdatedAt) return fail(requestInvalid());
    // An update carries the task's new fields, so they must form a valid task by themselves; a
    // completion is not held to that. The braces fill taskInput by position, so their order has to
    // follow its members.
    if (input.kind == "task_update" && !taskInput{m.title, m.notes, m.status, m.dueDate, m.threadId}.valid())
      return fail(requestInvalid());
    return {};
  }
  if (input.kind == "followup") {
    FollowUpInput f;
    if (!json::decode(payload, f)) return fail(requestInvalid());
    if (f.threadId != input.threadId || f.title.empty() || f.title.size() > 500 || !f.state.empty())
      return fail(requestInvalid());
    auto due = parseRFC3339(f.dueAt);
    // A reminder due exactly now is refused; one due exactly at the one-year limit is accepted.
    if (!due || *due <= now || *due > oneYearAfter(now)) return fail(requestInvalid());
    auto pinned = prepareFollowUpProposal(f);
    if (!pinned) return fail(pinned.error());
    return {};
  }
  if (input.kind == "draft") {
    draftPayload d;
    if (!json::decode(payload, d)) return fail(requestInvalid());
    // Filled before the comparison below, so only a payload that names a different account fails
    // there. addProposal validates before it takes the account from the thread, which means a
    // draft must have its account in `input` already.
    if (d.accountId.empty()) d.accountId = input.accountId;
    if (d.threadId.empty()) d.threadId = input.threadId;
    if (d.accountId.empty() || d.accountId != input.accountId) return fail(requestInvalid());
    // Sizes are in bytes, so text outside ASCII reaches a limit with fewer characters.
    if (d.to.size() > 4096 || d.cc.size() > 4096 || d.subject.size() > 1000 || d.body.size() > 20000 ||
        d.threadId.size() > 2048)
      return fail(requestInvalid());
    // The recipient check runs only when one has been installed; otherwise the address fields are
    // held to their length alone.
    if (proposalChecks.recipients) {
      if (!proposalChecks.recipients(d.to) || !proposalChecks.recipients(d.cc)) return fail(requestInvalid());
    }
    if (!d.threadId.empty()) {
      Conn c = writer();
      // A draft may only answer in a thread of its own account. An unknown thread gets the same
      // refusal, while a failed read keeps its own error.
      auto owner = c->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", d.threadId);
      if (!owner) return fail(owner.error());
      if (!*owner || **owner != d.accountId) return fail(requestInvalid());
    }
    return {};
  }
  if (input.kind == "event") {
    meetingPayload m;
    if (input.accountId.empty() || !json::decode(payload, m)) return fail(requestInvalid());
    if (!m.accountId.empty() && m.accountId != input.accountId) return fail(requestInvalid());
    if (m.calendarId.empty() || blank(m.summary) || m.summary.size() > 500 || m.description.size() > 20000 ||
        m.location.size() > 1000 || m.guests.size() > 20)
      return fail(requestInvalid());
    bool timesValid =
        proposalChecks.meeting ? proposalChecks.meeting(payload, input.accountId) : basicMeetingTimes(m);
    if (!timesValid) return fail(requestInvalid());
    return {};
  }
  return fail(requestInvalid());
}

// Files a proposal or returns the existing one that already stands for it. The input is trimmed,
// bounded, pinned and validated before duplicates are sought, because those steps settle the
// values that the search compares and the insert stores.
Result<Proposal> Store::addProposal(proposalInput input, std::chrono::system_clock::time_point now) {
  // Held to the end, so that two calls cannot both find no duplicate, or both count one free
  // place, and then both insert. finishProposal does not take it, so a proposal can still be
  // resolved while this runs.
  std::lock_guard lock(proposalMu);
  input.kind = trimSpace(input.kind);
  input.title = trimSpace(input.title);
  static const std::string_view kinds[] = {"task", "task_update", "task_complete", "followup", "draft", "event"};
  bool knownKind = false;
  for (auto k : kinds) knownKind = knownKind || input.kind == k;
  if (!knownKind || input.title.empty() || input.title.size() > 500 || input.payload.text.empty() ||
      input.payload.text.size() > 65536 ||
      (input.source != kProposalSourceAgent && input.source != kProposalSourceAI) || input.reason.size() > 1000 ||
      input.evidence.size() > 2000 || !oneLine(input.accountId) || !oneLine(input.threadId) ||
      input.accountId.size() > 256 || input.threadId.size() > 2048)
    return fail(requestInvalid());
  {
    // Exactly one well-formed JSON value, kept as it came.
    json::Raw any;
    if (!json::decode(input.payload.text, any)) return fail(requestInvalid());
  }
  // The stored payload must name the message the reminder waits on, so it is rewritten here,
  // before validation and before the de-duplication key is made.
  if (input.kind == "followup") {
    FollowUpInput f;
    if (!json::decode(input.payload.text, f)) return fail(requestInvalid());
    auto pinned = prepareFollowUpProposal(f);
    if (!pinned) return fail(pinned.error());
    input.payload.text = json::encode(*pinned).text;
  }
  if (auto valid = validateProposal(input, now); !valid) return fail(valid.error());
  {
    Conn c = writer();
    if (!input.accountId.empty()) {
      auto known = c->one<bool>("SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ?)", input.accountId);
      if (!known) return fail(known.error());
      if (!*known) return fail(itemNotFound());
    }
    if (!input.threadId.empty()) {
      // The thread decides the account: a missing one is filled in from it, and a different one is
      // refused. Without a thread, the account may stay empty.
      auto owner = c->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", input.threadId);
      if (!owner) return fail(owner.error());
      if (!*owner) return fail(itemNotFound());
      if (!input.accountId.empty() && **owner != input.accountId) return fail(requestInvalid());
      input.accountId = **owner;
    }
  }

  if (input.source == kProposalSourceAI &&
      (input.kind == "task" || input.kind == "task_update" || input.kind == "task_complete")) {
    auto related = relatedTaskProposals(input.threadId);
    if (!related) return fail(related.error());
    // Refreshes a pending proposal in place, on condition that nobody resolved or changed it since.
    auto refresh = [&](const Proposal& r, bool withTitle) -> Result<Proposal> {
      Conn c = writer();
      auto changed = c->run(
          "UPDATE assistant_proposals SET payload = ?, reason = ?, evidence = ?, check_fingerprint = ?, "
          "dedup_key = ?, title = CASE WHEN ? THEN ? ELSE title END WHERE id = ? AND state = 'pending' AND payload = ?",
          input.payload.text, input.reason, input.evidence, input.checkFingerprint, proposalDedupKey(input), withTitle,
          input.title, r.id, r.payload.text);
      if (!changed) return fail(changed.error());
      if (*changed != 1) return fail(taskChanged());
      return Result<Proposal>{};
    };
    for (const Proposal& r : *related) {
      if (r.kind != input.kind) continue;
      bool pending = r.state == kProposalPending;
      // An approved proposal counts only for a new task, where it may mean the task already
      // exists. Updates and completions are matched against pending ones alone.
      if (!pending && !(input.kind == "task" && r.state == kProposalApproved)) continue;
      if (input.kind == "task") {
        if (normalizeTaskTitle(r.title) != normalizeTaskTitle(input.title)) continue;
        if (pending) {
          // A different, non-empty fingerprint renews the pending proposal instead of adding a
          // second. The title stays, as it already matches after normalising. With an empty or
          // equal fingerprint the existing proposal is returned untouched.
          if (!input.checkFingerprint.empty() && input.checkFingerprint != r.checkFingerprint) {
            if (auto s = refresh(r, false); !s) return fail(s.error());
            return proposal(r.id);
          }
          return r;
        }
        // The same fingerprint as an approved proposal, including both being empty, returns that
        // proposal whatever has become of its task.
        if (input.checkFingerprint == r.checkFingerprint) return r;
        Task made;
        (void)json::decode(r.result.text, made);
        // A result that cannot be decoded into a task leaves the id empty, and this proposal then
        // says nothing about a duplicate.
        if (made.id.empty()) continue;
        // With a new fingerprint, the approved proposal stands only while its task is still to do,
        // in this thread and under the same title. Once the task is done or renamed, the search
        // goes on and a new proposal may be filed.
        auto task = localTask(made.id);
        if (task && task->threadId == input.threadId && task->status == "todo" &&
            normalizeTaskTitle(task->title) == normalizeTaskTitle(input.title))
          return r;
        continue;
      }
      taskMutation mine = decodeTaskMutation(input.payload.text), theirs = decodeTaskMutation(r.payload.text);
      // Two changes are the same only if they concern one task at one revision; a proposal made
      // from an older revision is passed over.
      if (mine.taskId != theirs.taskId || mine.expectedUpdatedAt != theirs.expectedUpdatedAt) continue;
      if (!input.checkFingerprint.empty() && input.checkFingerprint != r.checkFingerprint) {
        // The title is replaced too, since it played no part in this match and may describe the
        // earlier change.
        if (auto s = refresh(r, true); !s) return fail(s.error());
        return proposal(r.id);
      }
      return r;
    }
  }

  if (input.source == kProposalSourceAgent) {
    // Agents file without de-duplication; the queue the user reviews stays within reach.
    Conn c = writer();
    auto waiting =
        c->one<std::int64_t>("SELECT COUNT(*) FROM assistant_proposals WHERE source = 'mcp' AND state = 'pending'");
    if (!waiting) return fail(waiting.error());
    if (*waiting >= kMaxPendingAgentProposals)
      return fail(problem("Too many agent proposals are waiting for review. Approve or dismiss some before an agent "
                          "files more."));
  }
  // Made only now, when the payload is pinned and the account is filled in.
  std::string key = proposalDedupKey(input);
  auto random = randomBase32(26);
  if (!random) return fail(random.error());
  std::string id = "proposal-" + *random;
  std::string created = mailread::timeText(now);
  std::string existing;
  {
    Conn c = writer();
    auto inserted = c->run(
        "INSERT INTO assistant_proposals (id, kind, title, account_id, thread_id, source, payload, state, result, "
        "created_at, resolved_at, reason, evidence, deferred_until, dedup_key, check_fingerprint) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', '', ?, '', ?, ?, '', ?, ?) ON CONFLICT DO NOTHING",
        id, input.kind, input.title, input.accountId, input.threadId, input.source, input.payload.text, created,
        input.reason, input.evidence, key, input.checkFingerprint);
    if (!inserted) return fail(inserted.error());
    // No row inserted means a uniqueness rule was hit, so the proposal holding the key is looked
    // up and returned in place of the new one. An empty key is excluded, so that proposals without
    // one are not taken for each other.
    if (*inserted == 0) {
      auto holder = c->one<std::string>(
          "SELECT id FROM assistant_proposals WHERE dedup_key = ? AND dedup_key <> '' AND (state = 'pending' OR "
          "(kind = 'task' AND state = 'approved'))",
          key);
      if (!holder) return fail(holder.error());
      existing = *holder;
    }
  }
  // Read back from the table, so the caller gets the row as stored, whether it is new or was there
  // before.
  return proposal(existing.empty() ? id : existing);
}

}  // namespace velmora
