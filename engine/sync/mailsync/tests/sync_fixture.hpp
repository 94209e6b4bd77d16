#pragma once
// A syncer over a real encrypted store, with one IMAP account on a real Dovecot started for the
// test, a second "admin" connection that plays the other mail clients of the user (appending,
// flagging, moving and deleting on the server), and ways to wait for the job's next passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "dovecot_server.hpp"
#include "sync/imap/client.hpp"
#include "sync/syncer/syncer.hpp"
#include "../../syncer/tests/syncer_fixture.hpp"

namespace velmora::testing {

inline constexpr const char* kAccount = "acc-synctest0001";
inline constexpr const char* kMe = "alice@example.com";

// Dovecot's own capability list, less what a test wants missing (QRESYNC goes with CONDSTORE).
inline constexpr const char* kWithoutCondstore =
    "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS LIST-EXTENDED ESEARCH "
    "SPECIAL-USE MOVE CHILDREN UNSELECT";
inline constexpr const char* kWithoutMove =
    "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS LIST-EXTENDED ESEARCH "
    "SPECIAL-USE CONDSTORE CHILDREN UNSELECT";
inline constexpr const char* kWithoutIdle =
    "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE SORT NAMESPACE UIDPLUS LIST-EXTENDED ESEARCH "
    "SPECIAL-USE CONDSTORE MOVE CHILDREN UNSELECT";

// The account's name for a server folder.
inline std::string box(const std::string& path) { return std::string(kAccount) + "/" + path; }

// Raw RFC 5322 text of a small message.
std::string message(const std::string& id, const std::string& subject, const std::string& from = "Bob <bob@example.com>",
                    const std::string& extraHeaders = "", const std::string& body = "Hello there.\r\n");

// The other side: a plain IMAP session as the same user.
class Admin {
 public:
  explicit Admin(std::uint16_t port, const std::string& user = "alice", const std::string& password = "secret");
  imap::Client& client() { return *client_; }
  // Ends the session as a mail client does when it is closed.
  void logout();
  // APPENDs and gives the new UID.
  std::uint32_t append(const std::string& folder, const std::string& raw, const std::vector<std::string>& flags = {});
  void create(const std::string& folder);
  void remove(const std::string& folder);
  void select(const std::string& folder);
  void store(const std::string& folder, std::uint32_t uid, const std::string& action, const std::string& flag);
  void expunge(const std::string& folder, std::uint32_t uid);
  // EXPUNGE: every message marked \Deleted in the folder goes, as when another client expunges
  // or closes it.
  void expungeMarked(const std::string& folder);
  // UID MOVE to `dest`, as another mail client of the user would.
  void move(const std::string& folder, std::uint32_t uid, const std::string& dest);
  // UID -> flags of every message in the folder.
  std::map<std::uint32_t, std::vector<std::string>> flags(const std::string& folder);
  std::vector<std::uint32_t> uids(const std::string& folder);

 private:
  std::unique_ptr<imap::Client> client_;
};

struct NoticeLog {
  std::mutex mu;
  std::vector<NewMail> all;
  std::vector<std::string> subjects() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : all) out.push_back(n.subject);
    return out;
  }
};

class SyncTest : public ::testing::Test {
 protected:
  // Starts Dovecot (with `capability` replacing its own list when not empty) and the admin side;
  // the syncer is started by startSync.
  void startServer(const std::string& capability = "", bool folderTree = false);
  void startServer(const imap::testing::DovecotOptions& options);
  // Builds the syncer and starts the account's job, waiting for its first pass.
  void startSync(SyncerConfig config = {});
  // Ends the syncer and starts a new one on the same store, as the next start of the engine
  // does; its first pass is a full one.
  void restartSync(SyncerConfig config = {});
  // Waits until the job has completed two more passes, waking it as needed: the second pass
  // surely started after the call, so it saw everything done before.
  void syncNow();
  // Waits (bounded, for a hung job only) until `done` holds.
  void waitFor(const std::function<bool()>& done, const char* what);
  SyncerConfig shortTimers() const;

  // Store queries.
  std::int64_t count(const std::string& sql);
  std::vector<std::string> column(const std::string& sql);
  std::string threadOf(const std::string& headerId);

  void TearDown() override;
  // Ends the job and gives the next case of a table a new store and no errors seen, as a test
  // of its own would have; the server is started again by the case.
  void startOver();

  std::unique_ptr<imap::testing::DovecotServer> dovecot;
  std::unique_ptr<Admin> admin;
  StoreDir dir;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::atomic<int> changes{0}, progress{0};
  NoticeLog notices;
  std::unique_ptr<Syncer> syncer;
  std::uint16_t accountPort = 0;  // where the account connects: Dovecot's plain port unless set
  std::string accountUser = "alice";  // the account's user name on that server (password "secret")
  // Called on the job's own task at every change and progress signal, before the job goes on:
  // what a test checks there is what the user could see at that moment. Set before startSync.
  std::function<void()> onSignal;
  std::mutex errorsMu;
  std::vector<std::string> errors;  // every session failure the progress showed
  std::vector<std::string> seenErrors() {
    std::lock_guard lock(errorsMu);
    return errors;
  }
};

}  // namespace velmora::testing
