// The syncer's construction, its per-account mail-write locks and the parts of the engine that
// are not built yet on top of it. Sending and drafts live in sync/send/.
#include "sync/syncer/syncer.hpp"

#include <utility>

namespace velmora {

Syncer::Syncer(Store& store, std::shared_ptr<Keychain> keychain, Callbacks callbacks, bool demoOnly,
               SyncerConfig config)
    : store_(store),
      keychain_(std::move(keychain)),
      callbacks_(std::move(callbacks)),
      demoOnly_(demoOnly),
      config_(std::move(config)) {}

Syncer::~Syncer() {
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs) job->cancel.request_stop();
  // `running_` joins the tasks when it is destroyed, before the members they use.
}

std::mutex& Syncer::mailWrite(const std::string& accountId) {
  std::lock_guard lock(mailWritesMu_);
  auto& slot = mailWrites_[accountId];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace velmora
