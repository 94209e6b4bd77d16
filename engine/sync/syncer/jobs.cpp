// The job table (starting, stopping, waking and reading the progress of each account's job) and
// the job task, which runs sessions one after another with a growing delay between failures.
#include <algorithm>
#include <utility>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/mailsync/sync_context.hpp"
#include "sync/syncer/syncer.hpp"

namespace velmora {

void Syncer::Start(const std::string& accountId) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(accountId); it != jobs_.end()) {
    it->second->wake.raise();
    return;
  }
  auto job = std::make_shared<Job>();
  job->id = accountId;
  job->progress = SyncProgress{"importing", 0, 0, "", false};
  jobs_.emplace(accountId, job);
  running_.spawn([this, job](std::stop_token engineEnding) {
    // The engine going away cancels the job like Stop does.
    std::stop_callback endJob(engineEnding, [job] { job->cancel.request_stop(); });
    run(job->cancel.get_token(), job);
  });
}

void Syncer::Stop(const std::string& accountId) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(accountId);
  if (it == jobs_.end()) return;
  it->second->cancel.request_stop();
  jobs_.erase(it);
}

void Syncer::Wake(const std::string& accountId) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(accountId); it != jobs_.end()) it->second->wake.raise();
}

void Syncer::WakeAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, job] : jobs_) job->wake.raise();
}

std::optional<SyncProgress> Syncer::Progress(const std::string& accountId) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(accountId);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->progress;
}

void Syncer::update(const std::shared_ptr<Job>& job, const std::function<void(SyncProgress&)>& change) {
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job->id);
    // A stopped job's task may still report; only the account's current job is shown.
    if (it != jobs_.end() && it->second == job) change(job->progress);
  }
  if (callbacks_.onProgress) callbacks_.onProgress();
}

void Syncer::run(std::stop_token cancelled, const std::shared_ptr<Job>& job) {
  mailsync::JobMemory memory;
  memory.judgement = mailsync::ServerJudgement(config_.firstRetry, config_.longestRetry);
  memory.changeRetry = mailsync::ChangeRetry(config_.firstRetry, config_.longestRetry);
  auto delay = config_.firstRetry;
  while (!cancelled.stop_requested()) {
    // Only accounts that synchronise connect; a demo account's job only takes its wake signals.
    auto synchronising = store_.IMAPAccounts();
    if (synchronising && std::find(synchronising->begin(), synchronising->end(), job->id) == synchronising->end()) {
      if (job->wake.wait(cancelled) == WakeSignal::Outcome::cancelled) return;
      continue;
    }
    SessionEnd end = synchronising ? session(cancelled, job, memory) : SessionEnd{false, fail(synchronising.error())};
    if (cancelled.stop_requested()) return;
    std::string text = end.result ? std::string("the session ended") : end.result.error().text();
    logf("sync {}: {}", job->id, text);
    update(job, [&text](SyncProgress& p) {
      p.state = "error";
      p.error = text;
      p.notice = false;
    });
    // A session that completed a pass starts the doubling over: the server was reachable, so a
    // lost connection (a cut during IDLE) is retried at once, not after the last long delay.
    if (end.reached) delay = config_.firstRetry;
    auto waited = config_.retryTimer ? config_.retryTimer(job->wake, cancelled, delay) : job->wake.wait(cancelled, delay);
    if (waited == WakeSignal::Outcome::cancelled) return;
    delay = std::min(delay * 2, config_.longestRetry);
  }
}

}  // namespace velmora
