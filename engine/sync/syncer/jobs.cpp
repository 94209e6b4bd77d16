// The job table: starting, stopping, waking and reading the progress of each account's job.
#include <utility>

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
  job->progress = SyncProgress{"importing", 0, 0, ""};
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
  // The sessions (change push, folder passes, waiting with IDLE or polling, back-off after a
  // failure) are not part of the engine yet. Until they are, a job only keeps its place in the
  // table: it takes its wake signals and ends when it is cancelled. It never connects, and its
  // progress stays as it was created.
  while (job->wake.wait(cancelled) == WakeSignal::Outcome::woken) {
  }
}

}  // namespace velmora
