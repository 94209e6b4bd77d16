/*
 * Drives an end-to-end mail sync for tests: a Dovecot server, a second IMAP session that changes
 * mail there, and a syncer whose results are read back from the store by SQL. A test starts the
 * server first, then the sync, which saves the account and its password before the job runs. After
 * changing something on the server it waits for further passes and then queries the store. The
 * syncer's callbacks feed counters, notices and errors held by the fixture, with mutexes around
 * the two lists. Failures are recorded as test failures rather than thrown.
 */
#include "sync_fixture.hpp"

#include <fmt/format.h>

#include "core/keys/keychain.hpp"
#include "sync/imap/command_args.hpp"
#include "sync/imap/login.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

std::string message(const std::string& id, const std::string& subject, const std::string& from,
                    const std::string& extraHeaders, const std::string& body) {
  // `extraHeaders` lands directly before MIME-Version, so each header in it must bring its own
  // CRLF. `id` is given without angle brackets, which are added here.
  return fmt::format(
      "From: {}\r\nTo: Alice <{}>\r\nSubject: {}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <{}>\r\n{}"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
      from, kMe, subject, id, extraHeaders, body);
}

Admin::Admin(std::uint16_t port, const std::string& user, const std::string& password) {
  imap::ImapConfig config;
  imap::ImapServer server{"127.0.0.1", port, "none"};
  auto c = imap::loginIMAP(server, user, password, {}, nullptr, config);
  EXPECT_TRUE(c) << c.error().text();
  if (c) client_ = std::move(*c);
}

void Admin::logout() {
  auto r = client_->logout();
  EXPECT_TRUE(r) << r.error().text();
}

std::uint32_t Admin::append(const std::string& folder, const std::string& raw, const std::vector<std::string>& flags) {
  auto r = client_->append(folder, flags, "", raw);
  EXPECT_TRUE(r) << r.error().text();
  // UIDs start at 1, so 0 can stand for a failed APPEND or an answer that carried no UID.
  if (!r || !r->hasUids || r->destUids.empty()) return 0;
  return r->destUids.ranges.front().first;
}

void Admin::create(const std::string& folder) {
  auto r = client_->create(folder);
  EXPECT_TRUE(r) << r.error().text();
}

// Leaves whatever folder this session has selected before deleting, since it may be the very one
// to go. UNSELECT, unlike CLOSE, expunges nothing on the way out. Its result is ignored because a
// server may reject it when no folder is selected.
void Admin::remove(const std::string& folder) {
  EXPECT_TRUE(client_->noop());
  imap::CommandLine unselect;
  imap::appendText(unselect, "UNSELECT");
  (void)client_->execute("UNSELECT", unselect);
  imap::CommandLine line;
  imap::appendText(line, "DELETE ");
  ASSERT_TRUE(imap::appendMailbox(line, folder));
  auto r = client_->execute("DELETE", line);
  EXPECT_TRUE(r) << r.error().text();
}

void Admin::select(const std::string& folder) {
  auto r = client_->select(folder, false);
  EXPECT_TRUE(r) << r.error().text();
}

void Admin::store(const std::string& folder, std::uint32_t uid, const std::string& action, const std::string& flag) {
  // UIDs mean something only within the selected folder, so the folder is selected anew each time.
  select(folder);
  auto r = client_->uidStore(std::to_string(uid), action, {flag});
  EXPECT_TRUE(r) << r.error().text();
}

void Admin::expunge(const std::string& folder, std::uint32_t uid) {
  store(folder, uid, "+FLAGS.SILENT", "\\Deleted");
  // UID EXPUNGE removes this message alone; others already marked \Deleted in the folder stay,
  // which a plain EXPUNGE would remove too.
  auto r = client_->uidExpunge(std::to_string(uid));
  EXPECT_TRUE(r) << r.error().text();
}

void Admin::expungeMarked(const std::string& folder) {
  select(folder);
  imap::CommandLine line;
  imap::appendText(line, "EXPUNGE");
  imap::CommandHooks hooks;
  hooks.take = [](imap::Response& r) -> Result<bool> {
    auto* m = std::get_if<imap::MessageCountData>(&r.data);
    return m && m->name == "EXPUNGE";
  };
  auto r = client_->execute("EXPUNGE", line, hooks);
  EXPECT_TRUE(r) << r.error().text();
}

void Admin::move(const std::string& folder, std::uint32_t uid, const std::string& dest) {
  select(folder);
  auto r = client_->uidMove(std::to_string(uid), dest);
  EXPECT_TRUE(r) << r.error().text();
}

std::map<std::uint32_t, std::vector<std::string>> Admin::flags(const std::string& folder) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  select(folder);
  auto r = client_->uidFetch("1:*", "(UID FLAGS)");
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return out;
  // Entries lacking a UID or flags are skipped, as a FETCH line need not carry both.
  for (const auto& f : *r)
    if (f.uid && f.flags) out[*f.uid] = *f.flags;
  return out;
}

std::vector<std::uint32_t> Admin::uids(const std::string& folder) {
  select(folder);
  auto r = client_->uidSearch("ALL");
  EXPECT_TRUE(r) << r.error().text();
  return r ? r->numbers : std::vector<std::uint32_t>{};
}

SyncerConfig SyncTest::shortTimers() const {
  SyncerConfig c;
  c.timeouts.dial = 5s;
  c.timeouts.establish = 10s;
  c.timeouts.login = 10s;
  c.timeouts.stall = 10s;
  c.timeouts.idle = 5s;
  c.timeouts.poll = 5s;
  c.firstRetry = 20ms;
  c.longestRetry = 200ms;
  return c;
}

void SyncTest::startServer(const std::string& capability, bool folderTree) {
  imap::testing::DovecotOptions options;
  options.capability = capability;
  options.folderTree = folderTree;
  startServer(options);
}

void SyncTest::startServer(const imap::testing::DovecotOptions& options) {
  auto d = imap::testing::DovecotServer::start(options);
  ASSERT_TRUE(d) << d.error().text();
  dovecot = std::move(*d);
  admin = std::make_unique<Admin>(dovecot->plainPort());
}

void SyncTest::startSync(SyncerConfig config) {
  ASSERT_TRUE(dir.store);
  Account a{kAccount, "Alice", kMe, "imap", "#3366ff", std::nullopt};
  AccountSettings s;
  s.name = "Alice";
  s.email = kMe;
  s.username = accountUser;
  // `accountPort` lets a test put its own server between or in place of Dovecot for the syncer,
  // while `admin` still connects to Dovecot directly.
  s.imap = {"127.0.0.1", accountPort ? accountPort : dovecot->plainPort(), "none"};
  s.smtp = {"127.0.0.1", 1, "none"};
  ASSERT_TRUE(dir.store->CreateAccount(a, s));
  ASSERT_TRUE(keychain->write(kKeychainService, kAccount, "secret"));
  restartSync(config);
}

void SyncTest::restartSync(SyncerConfig config) {
  // The old syncer must be gone before the new one is built: assigning over the pointer would
  // construct the new one first, leaving two on the same store.
  syncer.reset();
  Syncer::Callbacks callbacks{[this] {
                                ++changes;
                                if (onSignal) onSignal();
                              },
                              [this] {
                                ++progress;
                                if (onSignal) onSignal();
                                // Called with no lock of the syncer held, so reading progress here is safe.
                                auto p = syncer ? syncer->Progress(kAccount) : std::nullopt;
                                std::lock_guard lock(errorsMu);
                                // A repeated error is recorded once while it stays the latest: a,
                                // a, b, a is kept as a, b, a.
                                if (p && p->state == "error" && (errors.empty() || errors.back() != p->error))
                                  errors.push_back(p->error);
                              },
                              [this](const std::vector<NewMail>& list) {
                                std::lock_guard lock(notices.mu);
                                notices.all.insert(notices.all.end(), list.begin(), list.end());
                              }};
  // Assigned before Start, so that the progress callback finds the new syncer when the job first
  // signals.
  syncer = std::make_unique<Syncer>(*dir.store, keychain, callbacks, false, config);
  syncer->Start(kAccount);
  waitFor([this] { return syncer->cycles() >= 1; }, "the first pass");
}

void SyncTest::syncNow() {
  // With 3 passes done the target is 5: pass 4 may already have been under way, but pass 5 starts
  // only after it. The wake is repeated at every poll until then.
  auto target = syncer->cycles() + 2;
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return syncer->cycles() >= target;
      },
      "two more passes");
}

void SyncTest::waitFor(const std::function<bool()>& done, const char* what) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      auto p = syncer ? syncer->Progress(kAccount) : std::nullopt;
      // FAIL returns from this function only, so the calling test goes on unless it checks for the
      // failure itself.
      FAIL() << "gave up waiting for " << what << (p ? " (state " + p->state + ": " + p->error + ")" : "");
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::int64_t SyncTest::count(const std::string& sql) {
  auto w = dir.store->writer();
  auto n = w->one<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().text();
  // -1 marks a failed query, a value no COUNT can give.
  return n ? *n : -1;
}

std::vector<std::string> SyncTest::column(const std::string& sql) {
  std::vector<std::string> out;
  auto w = dir.store->writer();
  auto st = w->query(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // The end of the rows and a failed step both stop the loop, and the rows read so far are
    // returned.
    if (!row || !*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

std::string SyncTest::threadOf(const std::string& headerId) {
  auto ids = column(fmt::format("SELECT thread_id FROM messages WHERE id = '{}/{}'", kAccount, headerId));
  return ids.empty() ? "" : ids.front();
}

// The syncer ends here, before member destruction: `errors`, `errorsMu` and `onSignal` are
// declared after it and would be destroyed first, while its callbacks still use them.
void SyncTest::TearDown() { syncer.reset(); }

void SyncTest::startOver() {
  TearDown();
  // Rebuilt in place once the syncer, which was given a reference to the store, has ended. The
  // keychain, notices and signal counters carry over to the next case.
  dir.~StoreDir();
  new (&dir) StoreDir();
  std::lock_guard lock(errorsMu);
  errors.clear();
}

}  // namespace velmora::testing
