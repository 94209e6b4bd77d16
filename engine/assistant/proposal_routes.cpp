/*
 * Serves the queue of proposals over HTTP: adding, listing, deferring, dismissing and approving.
 * Defer and dismiss are single updates that touch pending rows only. Approval checks that the
 * proposal still stands, merges the user's edits, does the proposed work and records the outcome.
 * Tasks and follow-ups share one transaction with that record, while drafts and events are made
 * first and recorded afterwards. The three handlers that resolve or defer a proposal take the same
 * mutex, so they run one at a time.
 */
#include "assistant/proposal_routes.hpp"

#include <date/date.h>

#include "assistant/task_checks.hpp"
#include "core/attachments/file_cache.hpp"
#include "core/base/times.hpp"
#include "core/http/respond.hpp"
#include "core/store/store.hpp"
#include "planner/planner.hpp"

namespace velmora::assistant {

namespace {

// What the user may add to an approval. An empty expectedVersion skips the version check, and an
// absent task or followup leaves the stored payload as it is.
struct ApprovalRequest {
  bool sendInvitations = false;
  std::string expectedVersion;
  std::optional<taskInput> task;
  std::optional<FollowUpInput> followup;
  void describe(json::Fields& f) {
    f("sendInvitations", sendInvitations)("expectedVersion", expectedVersion)("task", task)("followup", followup);
  }
};

struct DeferRequest {
  std::string until;
  void describe(json::Fields& f) { f("until", until); }
};

struct ProposalList {
  std::vector<Proposal> proposals;
  void describe(json::Fields& f) { f("proposals", proposals); }
};

struct OneProposal {
  Proposal proposal;
  void describe(json::Fields& f) { f("proposal", proposal); }
};

// result is raw JSON, so it goes into the answer as a value and not as a quoted string.
struct Approved {
  Proposal proposal;
  json::Raw result;
  void describe(json::Fields& f) { f("proposal", proposal)("result", result); }
};

// saved is the text "true", so the JSON holds a string and not a boolean.
struct SavedDraft {
  std::string id, saved = "true";
  void describe(json::Fields& f) { f("id", id)("saved", saved); }
};

void conflict(http::ResponseWriter& w, const std::string& text) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(409);
  w.write("{\"error\":" + json::quote(text) + "}\n");
}

// Flooring to milliseconds makes %S print three decimals, as in 09:30:05.250Z, which gives the
// stored times a fixed width.
std::string utcMillis(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::milliseconds>(t));
}

// One path segment, percent-encoded except for the unreserved characters.
std::string pathSegment(std::string_view s) {
  // The loop reads unsigned bytes, because a negative char would be invalid for isalnum and would
  // index hex out of range. "a/b@c" becomes "a%2Fb%40c", so an account id cannot add a path
  // segment.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Follow-ups are not included, so approve runs them in the local transaction by a separate test
// and does not check their fingerprint.
bool isTaskKind(const std::string& kind) { return kind == "task" || kind == "task_update" || kind == "task_complete"; }

}  // namespace

// Derives a calendar event id from the proposal id, so approving the same proposal again asks for
// the same event. The SHA-256 digest is written in base 32 with the digits 0-9 and a-v, which
// Google accepts in event ids.
std::string proposalEventId(const std::string& proposalId) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
  const std::string hex = sha256Hex(proposalId);
  std::string digest;
  // Turns the hex text back into bytes, two digits at a time: "7f" gives 127.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : digest) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    // Emits the top five waiting bits and carries the rest. For a first byte 0xA7 (10100111),
    // 10100 is 20 and gives "k", and 111 waits for the next byte. At most 12 bits wait at once, so
    // older bits shifted out of the buffer do not matter.
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  // The 256 bits make 52 characters; the first 32 keep 160 bits of the digest.
  return out.substr(0, 32);
}

void ProposalRoutes::routes(http::Router& router) {
  // The handlers capture this, so the routes object must outlive the router.
  auto bind = [this](void (ProposalRoutes::*handler)(http::ResponseWriter&, http::Request&)) {
    return [this, handler](http::ResponseWriter& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("POST", "/assistant/proposals", bind(&ProposalRoutes::add));
  router.handle("GET", "/assistant/proposals", bind(&ProposalRoutes::list));
  router.handle("POST", "/assistant/proposals/{id}/defer", bind(&ProposalRoutes::defer));
  router.handle("DELETE", "/assistant/proposals/{id}", bind(&ProposalRoutes::dismiss));
  router.handle("POST", "/assistant/proposals/{id}/approve", bind(&ProposalRoutes::approve));
}

void ProposalRoutes::add(http::ResponseWriter& w, http::Request& r) {
  proposalInput in;
  if (!http::decode(w, r, in)) return;
  http::respondResult(w, config_.store->addProposal(std::move(in), config_.now()));
}

void ProposalRoutes::list(http::ResponseWriter& w, http::Request&) {
  auto all = config_.store->proposals();
  if (!all) return http::respondError(w, all.error());
  http::respondValue(w, ProposalList{std::move(*all)});
}

// Accepts a time later than now and at most a year ahead; now itself is refused. The answer is
// read back from the store after the update.
void ProposalRoutes::defer(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard hold(mu_);
  DeferRequest in;
  if (!http::decode(w, r, in)) return;
  auto now = config_.now();
  auto until = parseRFC3339(in.until);
  if (!until || *until <= Instant(now) || *until > Instant(oneYearAfter(now)))
    return http::respondError(w, requestInvalid());
  {
    Conn c = config_.store->writer();
    auto changed = c->run("UPDATE assistant_proposals SET deferred_until = ? WHERE id = ? AND state = 'pending'",
                          utcMillis(*until), r.param("id"));
    if (!changed) return http::respondError(w, changed.error());
    // No changed row means an unknown id or a proposal that is no longer pending, and both are
    // answered as not found.
    if (*changed == 0) return http::respondError(w, itemNotFound());
  }
  auto p = config_.store->proposal(r.param("id"));
  if (!p) return http::respondError(w, p.error());
  http::respondValue(w, OneProposal{std::move(*p)});
}

// The row stays in the table with state dismissed. A second dismissal finds no pending row and is
// answered as not found.
void ProposalRoutes::dismiss(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard hold(mu_);
  Conn c = config_.store->writer();
  auto changed =
      c->run("UPDATE assistant_proposals SET state = 'dismissed', resolved_at = ? WHERE id = ? AND state = 'pending'",
             utcMillis(config_.now()), r.param("id"));
  if (!changed) return http::respondError(w, changed.error());
  if (*changed == 0) return http::respondError(w, itemNotFound());
  http::respondNothing(w);
}

// Creates the event through the calendar's own route, called in process, and returns the event as
// JSON. If the route does not answer with a 2xx status, the event is looked up by its fixed id
// before the approval is given up.
Result<json::Encoded> ProposalRoutes::createEvent(std::stop_token stop, const Proposal& p, bool sendInvitations) {
  meetingInput m;
  if (!json::decode(p.payload.text, m)) return fail(requestInvalid());
  if (m.calendarId.empty()) return fail(invalidRequest("choose a destination calendar"));
  // The payload may leave the account out but may not name a different one from the proposal's.
  if (!m.accountId.empty() && m.accountId != p.accountId) return fail(requestInvalid());
  m.accountId = p.accountId;
  // The choice made at approval replaces whatever the payload says about invitations.
  m.sendInvitations = sendInvitations;
  m.id = proposalEventId(p.id);
  if (!config_.planner || !config_.calendarRoutes) return fail(invalidRequest("event approval failed"));
  http::Router calendar;
  config_.calendarRoutes(calendar);
  auto answer =
      calendar.serveInProcess("POST", "/calendar/" + pathSegment(p.accountId) + "/events", json::encode(m).text, stop);
  if (answer.status >= 200 && answer.status <= 299) {
    calendarEvent made;
    if (auto decoded = json::decode(answer.body, made); !decoded) return fail(decoded.error());
    return json::encode(made);
  }
  // Google refuses an id it already holds, so a retry after a create whose answer was lost
  // lands here: the event of that id, still standing, is the outcome of this approval.
  if (auto auth = config_.planner->calendarToken(p.accountId)) {
    calendarEvent found;
    auto read = config_.planner->requestJSON(
        stop, "GET", config_.planner->calendarURL(planner::eventsPath(m.calendarId, m.id)), *auth, std::nullopt, found);
    // A cancelled event can still be read by its id, so the status check keeps a deleted one from
    // passing as the outcome.
    if (read && found.id == m.id && found.status != "cancelled") {
      found.calendarId = m.calendarId;
      return json::encode(found);
    }
  }
  return fail(invalidRequest("event approval failed"));
}

// The checks run in a fixed order: already approved, conversation changed, version changed, not
// pending. Work starts after them, and both locks are held to the end, so a second approval waits
// and then finds the first one's result.
void ProposalRoutes::approve(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard hold(mu_);
  Store& store = *config_.store;
  // Taken after mu_; code that needs both must keep this order, or two threads could block each
  // other.
  std::lock_guard queue(store.proposalMu);
  ApprovalRequest in;
  // The body is optional, but one the guard cut for its size is refused, never read as absent.
  if ((!r.body.empty() || r.bodyTooLarge) && !http::decode(w, r, in)) return;
  auto read = store.proposal(r.param("id"));
  if (!read) return http::respondError(w, read.error());
  Proposal p = std::move(*read);
  // Repeating an approval returns the stored result and does no work. This comes before the change
  // checks, so a repeat succeeds even if the conversation has moved on since.
  if (p.state == kProposalApproved) return http::respondValue(w, Approved{p, p.result});

  if (p.source == kProposalSourceAI && !p.checkFingerprint.empty() && isTaskKind(p.kind)) {
    auto now = currentTaskCheckKey(store, p.threadId);
    // A key that cannot be computed is treated like a changed one, so the task is not approved on
    // unknown ground.
    if (!now || now->fingerprint != p.checkFingerprint)
      return conflict(w,
                      "This conversation changed since Zorvi made this suggestion. Ask Zorvi to review the latest "
                      "email before approving.");
  }
  if (!in.expectedVersion.empty() && in.expectedVersion != p.version)
    return conflict(w, "This suggestion changed since you reviewed it. Review it again before approving.");
  if (p.state != kProposalPending) return http::respondError(w, requestInvalid());
  if (in.sendInvitations && p.kind != "event") return http::respondError(w, requestInvalid());

  std::string title = p.title, payload = p.payload.text;
  if (in.task) {
    // Edits fit a new task or a task update, not a completion, and cannot move the task to another
    // thread.
    if ((p.kind != "task" && p.kind != "task_update") || !in.task->valid() || in.task->threadId != p.threadId)
      return http::respondError(w, requestInvalid());
    title = trimSpace(in.task->title);
    if (p.kind == "task") {
      payload = json::encode(*in.task).text;
    } else {
      // An update cannot finish a task through its status; completion is a proposal kind of its
      // own.
      if (in.task->status != "todo") return http::respondError(w, requestInvalid());
      // Starts from the stored mutation and overwrites four fields, so whatever else it carries
      // survives the edit.
      taskMutation m = decodeTaskMutation(p.payload.text);
      m.title = in.task->title;
      m.notes = in.task->notes;
      m.status = in.task->status;
      m.dueDate = in.task->dueDate;
      payload = json::encode(m).text;
    }
  }
  if (in.followup) {
    // The baseline and state are not the user's to set, so an edit that sends them is refused. The
    // baseline is copied from the stored payload below.
    if (p.kind != "followup" || in.followup->threadId != p.threadId || !in.followup->baselineMessageId.empty() ||
        !in.followup->baselineDate.empty() || !in.followup->state.empty())
      return http::respondError(w, requestInvalid());
    FollowUpInput stored;
    (void)json::decode(p.payload.text, stored);
    FollowUpInput edited = *in.followup;
    edited.baselineMessageId = stored.baselineMessageId;
    edited.baselineDate = stored.baselineDate;
    payload = json::encode(edited).text;
    title = trimSpace(edited.title);
  }

  // One instant serves both the work and the resolution, so their times agree.
  const auto now = config_.now();
  // Stores the edit and resolves the proposal in the caller's transaction.
  auto resolve = [&](Tx& tx, const json::Encoded& outcome) -> Status {
    auto edited = tx.run("UPDATE assistant_proposals SET title = ?, payload = ? WHERE id = ? AND state = 'pending'",
                         title, payload, p.id);
    if (!edited) return fail(edited.error());
    if (auto finished = store.finishProposal(tx, p.id, kProposalApproved, outcome, now); !finished) return finished;
    return tx.commit();
  };
  // A task that changed underneath is answered with 409 and its own text; other errors go through
  // the usual error answer.
  auto refuse = [&](const Error& e) {
    if (e.is(kTaskChanged)) return conflict(w, e.text());
    http::respondError(w, e);
  };
  json::Encoded outcome;
  if (isTaskKind(p.kind) || p.kind == "followup") {
    // Local work runs in the same transaction that resolves the proposal, so a failure anywhere
    // leaves neither the work nor the approval behind and a retry starts clean.
    auto tx = store.begin();
    if (!tx) return http::respondError(w, tx.error());
    auto done = [&]() -> Result<json::Encoded> {
      if (p.kind == "task") {
        taskInput t;
        if (!json::decode(payload, t)) return fail(requestInvalid());
        // A payload without a thread takes the proposal's, so the task stays tied to its
        // conversation.
        if (t.threadId.empty()) t.threadId = p.threadId;
        auto made = store.saveTask(*tx, "", t, now);
        if (!made) return fail(made.error());
        return json::encode(*made);
      }
      if (p.kind == "followup") {
        FollowUpInput f;
        if (!json::decode(payload, f)) return fail(requestInvalid());
        auto made = store.newFollowUp(*tx, f, now);
        if (!made) return fail(made.error());
        return json::encode(*made);
      }
      taskMutation m;
      if (!json::decode(payload, m)) return fail(requestInvalid());
      // The flag is true for task_complete and false for task_update; the other kinds have
      // returned by now.
      auto changed = store.applyTaskMutation(*tx, m, p.kind == "task_complete", now);
      if (!changed) return fail(changed.error());
      return json::encode(*changed);
    }();
    if (!done) return refuse(done.error());
    outcome = std::move(*done);
    if (auto resolved = resolve(*tx, outcome); !resolved) return http::respondError(w, resolved.error());
  } else {
    // Starts as a refusal, so a kind that neither branch below handles ends as an invalid request.
    Result<json::Encoded> done = fail(requestInvalid());
    if (p.kind == "draft") {
      Draft d;
      if (!json::decode(payload, d)) return http::respondError(w, requestInvalid());
      if (d.accountId.empty()) d.accountId = p.accountId;
      if (d.threadId.empty()) d.threadId = p.threadId;
      if (!config_.saveDraft) return http::respondError(w, Error{"drafts cannot be saved in this engine"});
      auto id = config_.saveDraft(d);
      if (!id) return http::respondError(w, id.error());
      done = json::encode(SavedDraft{*id});
    } else if (p.kind == "event") {
      // Passes the proposal with its stored payload, which is still current because task and
      // follow-up edits were refused for an event.
      done = createEvent(r.stop, p, in.sendInvitations);
    }
    if (!done) return refuse(done.error());
    outcome = std::move(*done);
    // Opened after the work, so no transaction stays open during the calendar request. If
    // recording fails, the proposal is still pending, and for an event a retry can find it by its
    // fixed id.
    auto tx = store.begin();
    if (!tx) return http::respondError(w, tx.error());
    if (auto resolved = resolve(*tx, outcome); !resolved) return http::respondError(w, resolved.error());
  }
  // Read again so that the answer shows the stored edits and the new state, which p does not have.
  auto after = store.proposal(p.id);
  if (!after) return http::respondError(w, after.error());
  http::respondValue(w, Approved{std::move(*after), json::Raw{outcome.text}});
}

}  // namespace velmora::assistant
