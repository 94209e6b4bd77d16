// One sync session of an account: log in, then repeat the cycle of pushing queued changes, one
// pass over the folders and waiting for new mail (IDLE on the INBOX, or polling) until something
// fails or the job is cancelled. What the server's behaviour holds back (a folder that never
// settles, a message it refuses) is judged beside the pass; the wait ends when such a thing is due.
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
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

// Waits between passes: in IDLE on the INBOX when the server offers it, otherwise for the poll
// interval. Returns early for a wake, for news from the server, when the INBOX changed since the
// pass read it and when a held folder or a refused message is due; true when it was the server
// that ended the wait. Mail that came to a held INBOX ends its hold. A server
// that refuses IDLE (or the EXAMINE before it) is polled for the rest of the session instead of
// being reconnected to.
Result<bool> waitForMail(mailsync::SyncContext& ctx, const mailsync::PassResult& pass, bool& idle,
                         WakeSignal& serverNews, WakeSignal& wake, const net::NetTimeouts& timeouts) {
  auto span = timeouts.poll;
  imap::Client& client = ctx.client;
  const bool inboxHeld = pass.held.count(pass.inboxPath) > 0;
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
      if (started) span = timeouts.idle;
    }
    if (!client.idling()) idle = false;
  }
  ctx.link.pause();

  std::stop_source cut;
  std::stop_callback onCancel(ctx.cancelled, [&cut] { cut.request_stop(); });
  wake.attach(&cut);
  serverNews.attach(&cut);
  auto until = Clock::now() + span;
  if (auto due = ctx.memory.judgement.nextDue(Clock::now())) until = std::min(until, std::max(*due, Clock::now()));
  Status result;
  bool data = false;
  while (!cut.stop_requested()) {
    auto waited = client.idling() ? client.waitIdle(until, cut.get_token())
                                  : client.connection().waitForData(until, cut.get_token());
    if (!waited) {
      result = fail(waited.error());
      break;
    }
    if (*waited != net::WaitOutcome::data) break;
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
  bool prompted = (news || data) && !woken;
  ctx.link.alive();
  if (client.idling()) {
    if (auto s = client.stopIdle(); !s) return fail(s.error());
    return prompted;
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
