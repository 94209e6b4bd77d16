/*
 * Gives each test its own store, router and HTTP server, with the server running on a second
 * thread while the test sends requests through call. SetUp builds the parts in order of need and
 * asks the virtual methods for routes, limits and ping interval, so a derived fixture changes the
 * setup by overriding them. The fakes keep what the handlers asked of them, for the test to look
 * at after the answer. TearDown ends the server thread before it destroys the store that the
 * handlers use.
 */
#pragma once
// A real engine front: the encrypted store in a temporary directory with the demo
// mailbox, the hub, the mail routes behind the guard, and the HTTP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/guard.hpp"
#include "core/http/server.hpp"
#include "core/routes/mail_routes.hpp"
#include "testing/unavailable_services.hpp"
#include "core/routes/routes.hpp"
#include "core/store/store.hpp"
#include "testing/test_client.hpp"
#include "testing/test_store.hpp"

namespace velmora::testing {

inline const std::string kToken = "TESTTOKEN234567";

// Records which sync loops were woken.
class RecordingSyncer : public UnavailableSyncer {
 public:
  // Only "a2" has progress to report, a failed sync at 3 of 10; other ids give the route's
  // no-progress case.
  std::optional<SyncProgress> Progress(const std::string& id) override {
    if (id != "a2") return std::nullopt;
    return SyncProgress{"error", 3, 10, "imap.example.com stopped answering. Try again later."};
  }
  void Wake(const std::string& id) override {
    // Handlers run outside the test's thread, so the list is guarded here and copied out under the
    // same lock in wakes.
    std::lock_guard lock(mu);
    woken.push_back(id);
  }
  void WakeAll() override {
    std::lock_guard lock(mu);
    // An asterisk records a wake of all loops, to tell it from a wake by id.
    woken.push_back("*");
  }
  std::vector<std::string> wakes() {
    std::lock_guard lock(mu);
    return woken;
  }
  std::mutex mu;
  std::vector<std::string> woken;
};

// Flag and move changes as the route sees them: known threads succeed, others are not found.
class FakeChanges : public MailChanges {
 public:
  Status SetFlags(const std::string& id, std::optional<bool> u, std::optional<bool> s) override {
    // Recorded before the id is checked, so a test can see the flags even when the answer is not
    // found.
    lastUnread = u;
    lastStarred = s;
    return known(id);
  }
  Status Move(const std::string& id, const std::string& to) override {
    // The destination is checked first: an unknown thread with an unknown destination gets the
    // invalid-request error, not the not-found one.
    if (to != "archive" && to != "trash" && to != "inbox") return fail(invalidRequest("unknown destination"));
    return known(id);
  }
  Status MarkAllRead(const std::string&, const std::string&) override { return {}; }
  // The second id contains a slash, which lets a test check that such ids get through the route's
  // path handling.
  Status known(const std::string& id) { return id == "t1" || id == "a1/x" ? Status{} : fail(itemNotFound()); }
  std::optional<bool> lastUnread, lastStarred;
};

class EngineFront : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at once, and the counter separates tests
    // within one program.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-routes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto opened = velmora::testing::openTestStore(dir);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    ASSERT_TRUE(store->Seed(std::chrono::system_clock::now()));
    hub = std::make_unique<Events>(std::chrono::milliseconds(pingMillis()));
    router = std::make_unique<http::Router>();
    // Routes take references to the store and hub, so both must exist by now.
    addRoutes(*router);
    server = std::make_unique<http::Server>(http::withAuth(http::desktopOrigins(), "Bearer " + kToken, router->handler()),
                                            limits());
    // Port 0 lets the system choose a free port, which is known only after listening.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    port = server->port();
    serving = std::thread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    // Closing the server lets serve return; joining first would wait forever. The store goes
    // before its directory is removed.
    server->close();
    if (serving.joinable()) serving.join();
    server.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  // The mail routes on their own; the whole engine table is tested where it is assembled.
  virtual void addRoutes(http::Router& r) {
    // The cast gives both branches the common type MailChanges, as the two classes are otherwise
    // unrelated to each other.
    registerMailRoutes(r, *store, syncer, *hub, useFakeChanges() ? static_cast<MailChanges&>(changes) : noChanges,
                       noOpener, fileReader());
  }
  FileReader fileReader() {
    return [this](const std::string& name) -> Result<std::string> {
      // Counts lookups that find nothing as well. The counter is atomic because handlers run on
      // another thread; files has no lock, so fill it before sending requests.
      reads++;
      auto it = files.find(name);
      if (it == files.end()) return fail(itemNotFound());
      return it->second;
    };
  }
  virtual int pingMillis() const { return 25000; }
  virtual http::ServerLimits limits() const { return {}; }
  virtual bool useFakeChanges() const { return true; }

  testclient::Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::call(port, method, target, kToken, body);
  }

  static inline std::atomic<int> counter{0};
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Events> hub;
  RecordingSyncer syncer;
  FakeChanges changes;
  UnavailableMailChanges noChanges;
  UnavailableAttachmentOpener noOpener;
  std::map<std::string, std::string> files;
  std::atomic<int> reads{0};
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
};

}  // namespace velmora::testing
