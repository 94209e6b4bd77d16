// One sync session of an account: log in, then repeat the cycle of pushing queued changes, one
// pass over the folders and waiting for new mail (IDLE on the INBOX, or polling) until something
// fails or the job is cancelled. What the server's behaviour holds back (a folder that never
// settles, a message it refuses) is judged beside the pass; the wait ends when such a thing is due.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/accounts/account_login.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/link.hpp"
#include "sync/mailsync/sync_context.hpp"
#include "sync/net/sasl.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// New mail, expunges and flag changes that the server reports on its own.
bool announcesChange(const imap::Response& r) {
  return std::holds_alternative<imap::MessageCountData>(r.data) || std::holds_alternative<imap::FetchData>(r.data) ||
         std::holds_alternative<imap::StatusData>(r.data) || std::holds_alternative<imap::FlagsData>(r.data);
}

Error cancelledError() { return Error{"sync cancelled"}.also(net::kCancelled); }

// The UIDNEXT of a status text ("UIDVALIDITY/MESSAGES/UIDNEXT/..."), 0 when it has none.
std::uint64_t uidNextOf(const std::string& statusText) {
  auto first = statusText.find('/');
  auto second = first == std::string::npos ? first : statusText.find('/', first + 1);
  if (second == std::string::npos) return 0;
  std::uint64_t n = 0;
  for (auto at = second + 1; at < statusText.size() && std::isdigit(static_cast<unsigned char>(statusText[at])); ++at)
    n = n * 10 + static_cast<std::uint64_t>(statusText[at] - '0');
  return n;
}

// What a look at the INBOX found.
enum class Look {
  nothing,
  news,     // the server told of a change on the way, or mail went
  newMail,  // mail came that the server never told of
};

// Ends the IDLE on the INBOX and asks what the INBOX holds now, compared with `idledFrom`, the
// status text the IDLE began with. A server that kept quiet in IDLE may tell at the NOOP, which
// also brings the session's view up to date for servers that answer STATUS from it. The STATUS
// is asked whatever the NOOP said: some servers tell nothing at a NOOP of mail that a STATUS
// already counts. `toldInIdle`: the IDLE itself told of a change, which the look is to make out.
Result<Look> lookAtInbox(mailsync::SyncContext& ctx, const std::string& inbox, const std::string& idledFrom,
                         WakeSignal& serverNews, bool toldInIdle = false) {
  imap::Client& client = ctx.client;
  ctx.link.alive();
  if (auto s = client.stopIdle(); !s) return fail(s.error());
  ctx.link.alive();
  if (auto s = client.noop(); !s && !imap::isRefusal(s.error())) return fail(s.error());
  const bool told = serverNews.take() || toldInIdle;
  ctx.link.alive();
  auto status = client.status(inbox);
  if (!status && !imap::isRefusal(status.error())) return fail(status.error());
  if (!status) return told ? Look::news : Look::nothing;
  const std::string now = mailsync::statusText(*status);
  if (uidNextOf(now) > uidNextOf(idledFrom)) return Look::newMail;
  return told || mailsync::mailCameOrWent(idledFrom, now) ? Look::news : Look::nothing;
}

// A look found new mail the IDLE never told of: the IDLE is on trial (again).
void noteUntold(mailsync::SyncContext& ctx, const net::NetTimeouts& timeouts) {
  if (ctx.memory.idleHearing.foundUntold())
    logf("sync {}: the server's IDLE did not tell of new mail in the INBOX; looking at it every {} ms while idling",
         ctx.accountId, timeouts.idleTrialLook.count());
}

// Waits between passes: in IDLE on the INBOX when the server offers it, otherwise for the poll
// interval. Returns early for a wake, for news from the server, when the INBOX changed since the
// pass read it and when a held folder, a refused message or a refused change is due; true when it
// was the server that ended the wait. Mail that came to a held INBOX ends its hold. A server
// that refuses IDLE (or the EXAMINE before it) is polled for the rest of the session instead of
// being reconnected to.
//
// Some servers accept IDLE and then report nothing, or only now and then (idle_hearing.hpp).
// While the job's IDLE is on trial, each IDLE is broken off every idleTrialLook to look at the
// INBOX, so new mail is not left waiting for the end of the IDLE. News the IDLE tells while on
// trial is looked into, to learn whether it told of new mail first; an IDLE that ran its span,
// or that a wake broke off, without a word is followed by a look for mail it never told of. A
// trusted IDLE is as quiet as before: one look per IDLE span or wake.
Result<bool> waitForMail(mailsync::SyncContext& ctx, const mailsync::PassResult& pass, bool& idle,
                         WakeSignal& serverNews, WakeSignal& wake, const net::NetTimeouts& timeouts) {
  auto span = timeouts.poll;
  imap::Client& client = ctx.client;
  const bool inboxHeld = pass.held.count(pass.inboxPath) > 0;
  std::string idledFrom;  // the INBOX's status text when the IDLE began
  // What the server said during the pass concerned the folders the pass read; a held INBOX is
  // looked at again for news of its own only.
  if (inboxHeld) serverNews.take();
  if (idle && !pass.inboxPath.empty()) {
    ctx.link.alive();
    auto examined = client.select(pass.inboxPath, true);
    if (!examined && !imap::isRefusal(examined.error())) return fail(examined.error());
    if (examined) {
      ctx.link.alive();
      auto status = client.status(pass.inboxPath);
      if (!status && !imap::isRefusal(status.error())) return fail(status.error());
      if (status && !inboxHeld && mailsync::statusText(*status) != pass.inboxStatus) return true;
      // Mail that reached a held INBOX since its last look ends its hold (the pass decides), so
      // new mail never waits: news during the IDLE ends the wait, and this look finds the mail.
      if (status && inboxHeld && mailsync::mailCameOrWent(pass.inboxStatus, mailsync::statusText(*status)))
        return true;
      auto started = client.startIdle();
      if (!started && !imap::isRefusal(started.error())) return fail(started.error());
      if (started) {
        span = timeouts.idle;
        if (status) idledFrom = mailsync::statusText(*status);
      }
    }
    if (!client.idling()) idle = false;
  }
  ctx.link.pause();

  std::stop_source cut;
  std::stop_callback onCancel(ctx.cancelled, [&cut] { cut.request_stop(); });
  wake.attach(&cut);
  serverNews.attach(&cut);
  const auto spanEnd = Clock::now() + span;
  auto until = spanEnd;
  if (auto due = ctx.memory.judgement.nextDue(Clock::now())) until = std::min(until, std::max(*due, Clock::now()));
  if (auto due = ctx.memory.changeRetry.due()) until = std::min(until, std::max(*due, Clock::now()));
  Status result;
  bool data = false;
  bool spanRun = false;  // the IDLE ran its whole span without a word from the server
  bool found = false;    // a look found what the IDLE never told
  // Counted from the start of each IDLE, so a server's "still here" does not put the look off.
  auto trialLook = Clock::now() + timeouts.idleTrialLook;
  while (!cut.stop_requested()) {
    const bool onTrial = !ctx.memory.idleHearing.trusted() && client.idling() && !idledFrom.empty();
    const auto lookAt = onTrial ? std::min(until, trialLook) : until;
    auto waited = client.idling() ? client.waitIdle(lookAt, cut.get_token())
                                  : client.connection().waitForData(lookAt, cut.get_token());
    if (!waited) {
      result = fail(waited.error());
      break;
    }
    if (*waited == net::WaitOutcome::elapsed && lookAt < until) {
      auto look = lookAtInbox(ctx, pass.inboxPath, idledFrom, serverNews);
      if (!look) {
        result = fail(look.error());
        break;
      }
      if (*look == Look::newMail) noteUntold(ctx, timeouts);
      if (*look != Look::nothing) {
        found = true;
        break;
      }
      ctx.link.alive();
      if (auto started = client.startIdle(); !started && !imap::isRefusal(started.error())) {
        result = fail(started.error());
        break;
      }
      ctx.link.pause();
      trialLook = Clock::now() + timeouts.idleTrialLook;
      continue;
    }
    if (*waited != net::WaitOutcome::data) {
      spanRun = *waited == net::WaitOutcome::elapsed && lookAt == spanEnd && client.idling() && !idledFrom.empty();
      break;
    }
    // Data outside IDLE is read by the next pass's first command; in IDLE, only news counts
    // (a server's "still here" keeps the wait going).
    if (!client.idling()) {
      data = true;
      break;
    }
  }
  wake.detach();
  serverNews.detach();
  bool woken = wake.take();
  bool news = serverNews.take();
  if (!result) return fail(result.error());
  if (ctx.cancelled.stop_requested()) return fail(cancelledError());
  if (found) return !woken;
  bool prompted = (news || data) && !woken;
  ctx.link.alive();
  if (client.idling()) {
    // Only what the server says while idling shows how its IDLE hears. News from an IDLE on trial
    // is looked into: new mail it told of counts for it. New mail that a look finds after an IDLE
    // that ran its span, or was broken off by a wake, without a word was never told. Only mail
    // that came counts: mail that went may be the account's own doing, and the look comes before
    // the push, so the changes the session itself sends are not taken for news.
    const bool learn = !idledFrom.empty() && (news ? !ctx.memory.idleHearing.trusted() : (spanRun || woken));
    if (!learn) {
      if (auto s = client.stopIdle(); !s) return fail(s.error());
      return prompted;
    }
    auto look = lookAtInbox(ctx, pass.inboxPath, idledFrom, serverNews, news);
    if (!look) return fail(look.error());
    if (*look == Look::newMail && !news) noteUntold(ctx, timeouts);
    if (*look == Look::newMail && news && ctx.memory.idleHearing.toldFirst())
      logf("sync {}: the server's IDLE told of new mail before a look found it {} times in a row; trusting it",
           ctx.accountId, mailsync::IdleHearing::kToldToTrust);
    return (news || *look != Look::nothing) && !woken;
  }
  // Polling means asking: some servers answer STATUS of the selected folder from the session's
  // own view, which only a command brings up to date.
  if (auto s = client.noop(); !s && !imap::isRefusal(s.error())) return fail(s.error());
  return prompted;
}

}  // namespace

Syncer::SessionEnd Syncer::session(std::stop_token cancelled, const std::shared_ptr<Job>& job,
                                   mailsync::JobMemory& memory) {
  WakeSignal serverNews;
  imap::UnsolicitedHandler onNews = [&serverNews](const imap::Response& r) {
    if (announcesChange(r)) serverNews.raise();
  };
  imap::ImapConfig config{config_.timeouts, config_.trust, config_.limits};
  Credentials creds;
  auto link = signInWithFreshTokenOnRefusal(
      *this, job->id, creds, [&](const Credentials& c) -> Result<std::unique_ptr<imap::Link>> {
        const AccountSettings& s = c.settings;
        auto sasl = saslFor(c);
        imap::ImapServer server{s.imap.host, static_cast<std::uint16_t>(s.imap.port), s.imap.security};
        return imap::openLink(server, s.username, c.secret, onNews, sasl.get(), config, cancelled);
      });
  if (!link) return {false, fail(link.error())};
  const AccountSettings& settings = creds.settings;

  bool pushed = false;
  mailsync::SyncContext ctx{store_,
                            job->id,
                            lower(settings.email),
                            (*link)->client(),
                            **link,
                            cancelled,
                            memory,
                            {callbacks_.onChange, callbacks_.onMail,
                             [this, job](const std::function<void(SyncProgress&)>& change) { update(job, change); }},
                            config_.importLimits,
                            &mailWrite(job->id)};
  // The push runs under the account's mail-write lock; its change notice waits until the lock
  // is released, so no callback runs under a lock of the syncer.
  mailsync::SyncContext pushCtx = ctx;
  pushCtx.callbacks.onChange = [&pushed] { pushed = true; };

  bool reached = false;
  bool prompted = false;  // the pass about to run was started by the server's report of a change
  bool idle = ctx.client.has("IDLE");
  std::optional<Clock::time_point> lastFull;
  Status result = [&]() -> Status {
    while (true) {
      Status flushed;
      Result<std::int64_t> unconfirmed = std::int64_t{0};
      {
        std::lock_guard writes(mailWrite(job->id));
        flushed = mailsync::flushLocked(pushCtx);
        // Read while no push is under way, so every move recorded up to here has had its answer
        // or lost it: the pass below reads where the mail of the lost ones is now.
        if (flushed) unconfirmed = store_.NewestUnconfirmedMove(job->id);
      }
      if (pushed && callbacks_.onChange) callbacks_.onChange();
      pushed = false;
      if (!flushed) return flushed;
      if (!unconfirmed) return fail(unconfirmed.error());

      bool full = !lastFull || Clock::now() - *lastFull >= config_.fullPass;
      auto pass = mailsync::syncFolders(ctx, full);
      if (!pass) return fail(pass.error());
      if (auto s = store_.ForgetUnconfirmedMoves(job->id, *unconfirmed); !s) return s;
      // What the pass stored goes from the log into the database file before the account waits
      // for mail, so the file alone holds it should the log be lost after a crash.
      if (auto moved = store_.CheckpointLog(); !moved) logf("sync: checkpointing the store: {}", moved.error().text());
      if (full) lastFull = Clock::now();
      cycles_.fetch_add(1);
      reached = true;
      auto now = mailsync::JudgementClock::now();
      for (const auto& hold : memory.judgement.afterPass(pass->unsettled, pass->held, std::exchange(prompted, false), now))
        logf("sync {}: {}", job->id, mailsync::holdText(settings.imap.host, hold));
      std::optional<std::string> refusedChange;
      if (memory.refusedForGood) refusedChange = memory.refusedForGood->message;
      auto line = memory.judgement.accountLine(settings.imap.host, refusedChange, now);
      update(job, [&line](SyncProgress& p) {
        p.state = line ? "error" : "done";
        p.error = line.value_or("");
        p.notice = line.has_value();
      });
      // A change that waited for this pass to find its mail is pushed again at once.
      if (std::exchange(memory.pushAfterPass, false)) {
        prompted = true;
        continue;
      }
      auto waited = waitForMail(ctx, *pass, idle, serverNews, job->wake, config_.timeouts);
      if (!waited) return fail(waited.error());
      prompted = *waited;
    }
  }();
  return {reached, (*link)->end(result)};
}

}  // namespace velmora
