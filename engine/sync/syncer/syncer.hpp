#pragma once
// The sync engine: one background job per IMAP account, each account's progress for the
// accounts list, the callbacks into the event hub, the demo flag, the Google token cache and
// the per-account mail-write locks. Adding and removing password accounts and reading an
// account's credentials live here too (sync/accounts/), because they start and stop jobs.
//
// Lock order: `mu` (jobs and progress) is held only briefly and never together with `authMu`;
// no lock of the syncer is held while a callback runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/events/new_mail.hpp"
#include "core/keys/keychain.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/account_mail_records.hpp"
#include "sync/google/endpoints.hpp"
#include "sync/imap/config.hpp"
#include "sync/mailsync/import_limits.hpp"
#include "sync/net/transport.hpp"
#include "sync/send/provider_filing.hpp"
#include "sync/syncer/task_group.hpp"
#include "sync/syncer/wake_signal.hpp"

namespace velmora {

class Store;
namespace mailsync {
struct JobMemory;
}
struct googleSecret;

// Everything about outside connections that tests shorten or redirect: every timer of IMAP and
// SMTP connections (dial 15 s, login guard 45 s, SMTP I/O cap 60 s, ...), the TLS trust store
// (empty: the system's), the IMAP parser limits, and Google's addresses and clock.
struct SyncerConfig {
  net::NetTimeouts timeouts{};
  net::TlsTrust trust{};
  imap::ParserLimits limits{};
  // A failing job waits firstRetry, then twice as long each time, up to longestRetry; so does a
  // folder held back for never settling, a message the server refused before it is asked for
  // again, and a queued change the server refused before it is sent again. Every fullPass a pass looks at every folder instead of only the changed ones.
  std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
  std::chrono::milliseconds longestRetry = std::chrono::seconds(300);
  // The timer between failed sessions: waits on the job's wake signal until cancelled, woken or
  // the delay has passed. Empty: the real wait; tests read the delays without waiting.
  std::function<WakeSignal::Outcome(WakeSignal&, std::stop_token, std::chrono::milliseconds)> retryTimer;
  std::chrono::milliseconds fullPass = std::chrono::seconds(3600);
  mailsync::ImportLimits importLimits{};
  GoogleSettings google{};
  // The mail domains of providers whose SMTP service files sent mail itself.
  std::vector<std::string> selfFilingDomains = kSelfFilingDomains;
};

// A cached Google access token and when it stops being valid (never, when unset).
struct GoogleToken {
  std::string accessToken;
  std::chrono::system_clock::time_point expiry{};
};

// What connecting on an account's behalf needs: its settings and its secret (the password, or
// a Google access token).
struct Credentials {
  std::string secret;
  AccountSettings settings;
};

class Syncer final : public MailSyncer {
 public:
  struct Callbacks {
    std::function<void()> onChange;
    std::function<void()> onProgress;
    std::function<void(const std::vector<NewMail>&)> onMail;  // called only when set
  };

  Syncer(Store& store, std::shared_ptr<Keychain> keychain, Callbacks callbacks, bool demoOnly,
         SyncerConfig config = {});
  // Cancels every job and waits for their tasks (the engine itself never frees its syncer).
  ~Syncer() override;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // ---- jobs ----

  // Registers and starts the account's job; a job already running is only woken.
  void Start(const std::string& accountId) override;
  // Cancels the account's job and forgets it; its task ends on its own.
  void Stop(const std::string& accountId);
  // Non-blocking; a signal already waiting absorbs this one; an unknown id is ignored.
  void Wake(const std::string& accountId) override;
  void WakeAll() override;
  // A copy of the job's progress, or none when the account has no job.
  std::optional<SyncProgress> Progress(const std::string& accountId) override;

  // ---- accounts ----

  Result<Account> AddAccount(const AccountSettings& settings) override;
  Status RemoveAccount(const std::string& accountId) override;
  Result<Credentials> credentials(const std::string& accountId);

  // ---- sending and drafts (sync/send/) ----

  // Returns once the SMTP server accepted the message; filing the copy and removing the draft
  // go on in the background.
  Status Send(const Draft& draft) override;
  Result<std::string> SaveDraft(const Draft& draft) override;
  Status DeleteDraft(const std::string& messageId) override;
  // APPENDs the message to the account's folder of `role` on a short connection of its own;
  // gives the filed copy's message id. Not found when the account has no such folder. Given
  // `stands`, sets it to whether the copy stands on the server by the UID the server gave it
  // (copy_evidence.hpp): only then may what it replaces go.
  Result<std::string> file(const std::string& accountId, const std::string& role, std::string_view raw,
                           const std::vector<std::string>& flags, std::stop_token stop = {}, bool* stands = nullptr);

  // ---- filing conversations (sync/filing/) ----

  // Copies (`move` false) or moves every server copy of the thread's messages into `folder`,
  // found by display name or path, or created at that path. Runs under the account's mail-write
  // lock after the account's queued changes were pushed; problems are sentences for the user.
  Status fileThread(std::stop_token stop, const std::string& accountId, const std::string& threadId,
                    const std::string& folder, bool move);

  // ---- shared with other parts of the engine ----

  // The account's mail-write lock: made on first use and never removed, so the reference stays valid.
  std::mutex& mailWrite(const std::string& accountId);
  // The Google access token of the keychain item `item`; serialised under `authMu`.
  Result<std::string> googleAccessToken(const std::string& item);
  // Deletes the account's calendar grant and its cached token under `authMu`; a grant that
  // does not exist counts as deleted.
  Status disconnectCalendar(const std::string& accountId);
  // A login or a Google call refused `accessToken`: it leaves the cache, so the next use refreshes.
  void googleTokenRefused(const std::string& item, const std::string& accessToken);

  // ---- Google accounts (sync/google/) ----

  // Tests both servers with the new grant's access token, then keeps grant, row, token and job.
  Result<Account> addGoogleAccount(std::stop_token flow, const googleSecret& grant, const GoogleToken& token,
                                   const std::string& email);
  // Keeps an account's calendar grant and its first token, if the account still exists.
  Status storeCalendarGrant(const std::string& accountId, const googleSecret& grant, const GoogleToken& token);

  bool demoOnly() const { return demoOnly_; }
  Store& store() { return store_; }
  Keychain& keychain() { return *keychain_; }
  const SyncerConfig& config() const { return config_; }
  std::uint64_t cycles() const { return cycles_.load(); }

 private:
  friend struct SyncerProbe;  // tests look at jobs directly

  struct Job {
    std::string id;
    // `progress` is guarded by `mu`; what the task keeps between passes lives in its JobMemory.
    SyncProgress progress;
    std::stop_source cancel;
    WakeSignal wake;
  };

  // Applies `change` to the job's progress only if the job is still the account's current one,
  // then raises onProgress in any case, with no lock held.
  void update(const std::shared_ptr<Job>& job, const std::function<void(SyncProgress&)>& change);
  void run(std::stop_token cancelled, const std::shared_ptr<Job>& job);
  // One connection: login, then push, pass and wait until something fails. `reached` is true
  // once the session has completed a folder pass.
  struct SessionEnd {
    bool reached = false;
    Status result;
  };
  SessionEnd session(std::stop_token cancelled, const std::shared_ptr<Job>& job, mailsync::JobMemory& memory);
  void fileSent(std::stop_token stop, const std::string& accountId, const std::string& smtpHost, const std::string& raw,
                const std::string& draftId);
  Status deleteUnimportedDraft(const std::string& accountId, const std::string& headerId);

  Store& store_;
  std::shared_ptr<Keychain> keychain_;
  Callbacks callbacks_;
  const bool demoOnly_;
  const SyncerConfig config_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::atomic<std::uint64_t> cycles_{0};

  std::mutex authMu_;
  std::map<std::string, GoogleToken> googleTokens_;

  std::mutex mailWritesMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> mailWrites_;

  // Declared last: its destructor joins the job tasks while everything above still exists.
  TaskGroup running_;
};

}  // namespace velmora
