// The job table: one job per account, progress as the accounts list shows it, waking and
// stopping, and the identity check that keeps a stopped job's reports out of a new job.
#include <gtest/gtest.h>

#include <thread>

#include "syncer_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Members are destroyed in reverse order, so the syncer goes first, while the store it was given
// and the counters its callbacks write to still exist.
class JobsTest : public ::testing::Test {
 protected:
  StoreDir dir;
  Counters counters;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::unique_ptr<Syncer> syncer;
  void SetUp() override {
    // A store that failed to open ends the setup here, before the null pointer would be
    // dereferenced below.
    ASSERT_TRUE(dir.store);
    syncer = std::make_unique<Syncer>(*dir.store, keychain, counters.callbacks(), false);
  }
};

// The job task ends asynchronously after a stop; wait for it without a time goal.
void waitForTasks(Syncer& s, std::size_t n) {
  while (SyncerProbe::tasks(s) != n) std::this_thread::yield();
}

TEST_F(JobsTest, NewJobShowsImportingAndNoJobShowsNothing) {
  EXPECT_FALSE(syncer->Progress("acc-a").has_value());
  syncer->Start("acc-a");
  auto p = syncer->Progress("acc-a");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->state, "importing");
  EXPECT_EQ(p->done, 0);
  EXPECT_EQ(p->total, 0);
  EXPECT_EQ(p->error, "");
  EXPECT_FALSE(syncer->Progress("acc-b").has_value());
}

TEST_F(JobsTest, StartingARunningJobOnlyWakesIt) {
  syncer->Start("acc-a");
  // A new job begins as "importing", so "done" marks this one: if a later Start replaced it, the
  // mark would be gone.
  SyncerProbe::update(*syncer, "acc-a", [](SyncProgress& p) { p.state = "done"; });
  syncer->Start("acc-a");
  syncer->Start("acc-a");
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 1u);
  // The running job kept its progress: no new job replaced it.
  EXPECT_EQ(syncer->Progress("acc-a")->state, "done");
  syncer->Start("acc-b");
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 2u);
}

TEST_F(JobsTest, StopForgetsTheJobAndItsTaskEnds) {
  syncer->Start("acc-a");
  syncer->Start("acc-b");
  syncer->Stop("acc-a");
  EXPECT_FALSE(syncer->Progress("acc-a").has_value());
  EXPECT_TRUE(syncer->Progress("acc-b").has_value());
  waitForTasks(*syncer, 1);
  syncer->Stop("acc-unknown");  // nothing to stop, nothing fails
  syncer->Stop("acc-b");
  waitForTasks(*syncer, 0);
}

TEST_F(JobsTest, ReportsOfAStoppedJobAreNotAppliedButStillSignalled) {
  syncer->Start("acc-a");
  // The held pointer keeps the first job alive after Stop. From the second Start on there are two
  // jobs for the same account id, so only the identity of the job object can tell them apart.
  auto old = SyncerProbe::hold(*syncer, "acc-a");
  syncer->Stop("acc-a");
  syncer->Start("acc-a");
  // Read after the restart, so that whatever Stop and Start signal themselves stays out of the
  // difference.
  int before = counters.progress;
  SyncerProbe::updateHeld(*syncer, old, [](SyncProgress& p) {
    p.state = "error";
    p.error = "old job";
  });
  EXPECT_EQ(counters.progress, before + 1);
  auto p = syncer->Progress("acc-a");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, "importing");
  EXPECT_EQ(p->error, "");

  // The counterpart: a report from the job now in the table takes the same way and does change
  // what Progress returns.
  SyncerProbe::update(*syncer, "acc-a", [](SyncProgress& p) {
    p.state = "done";
    p.total = 7;
  });
  EXPECT_EQ(counters.progress, before + 2);
  EXPECT_EQ(syncer->Progress("acc-a")->state, "done");
  EXPECT_EQ(syncer->Progress("acc-a")->total, 7);
}

TEST_F(JobsTest, WakingNeverBlocksAndIgnoresUnknownAccounts) {
  syncer->Start("acc-a");
  // acc-a is woken 2000 times, by name and through WakeAll, with no wait in between; a wake that
  // had to wait for the job to take the last one could stall this loop.
  for (int i = 0; i < 1000; ++i) {
    syncer->Wake("acc-a");
    syncer->WakeAll();
  }
  syncer->Wake("acc-unknown");
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 1u);
}

TEST_F(JobsTest, DestroyingTheSyncerEndsEveryTask) {
  for (int i = 0; i < 5; ++i) syncer->Start("acc-" + std::to_string(i));
  syncer.reset();  // joins: a task that ignored cancellation would hang here
  SUCCEED();
}

TEST_F(JobsTest, MailWriteLockIsOnePerAccountAndStable) {
  // The references are kept while 50 more accounts, acc-0 to acc-49, get their locks. Growing the
  // table must not move a mutex, or a caller holding one would lock something else than the next
  // caller.
  std::mutex& a = syncer->mailWrite("acc-a");
  std::mutex& b = syncer->mailWrite("acc-b");
  EXPECT_NE(&a, &b);
  for (int i = 0; i < 50; ++i) syncer->mailWrite("acc-" + std::to_string(i));
  EXPECT_EQ(&a, &syncer->mailWrite("acc-a"));
  // The lock is tried on b and not on a, because a thread must not call try_lock on a std::mutex
  // it already owns.
  std::lock_guard hold(a);
  EXPECT_TRUE(b.try_lock());
  b.unlock();
}

TEST_F(JobsTest, AGoogleTokenWithoutAStoredGrantIsRefused) {
  // The keychain is created anew for each test and nothing is put into it here, so the lookup
  // finds no grant.
  auto t = syncer->googleAccessToken("acc-a");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(kProblem));
  EXPECT_EQ(t.error().text(), "Unlock this computer's keyring or reconnect this Google account.");
}

TEST_F(JobsTest, SendingAndDraftsAreRefusedAsServerErrors) {
  EXPECT_FALSE(syncer->Send(Draft{}));
  EXPECT_FALSE(syncer->SaveDraft(Draft{}));
  EXPECT_FALSE(syncer->DeleteDraft("m1"));
  // An empty draft could also be turned down as bad input; this makes sure that the refusal is of
  // another kind.
  EXPECT_FALSE(syncer->Send(Draft{}).error().is(kRequestInvalid));
}

}  // namespace
